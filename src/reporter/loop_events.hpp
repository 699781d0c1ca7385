#pragma once
// What wakes the reporter's loop. Every source (the socket reader, the three
// timers, standard input, Ctrl-C, the console-log watcher and the background
// tasks) posts into one channel, which the loop drains in arrival order: a
// source that is always ready (a busy socket) waits its turn behind the
// others instead of starving them.

#include <cstddef>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>

#include "common/channel.hpp"
#include "reporter/task_result.hpp"

namespace velmora {

namespace loop_event {
// One read of the SDK connection: bytes appended to the frame buffer, or
// the end of the stream (0 bytes, eof) or a read error.
struct SocketRead {
    std::size_t bytes = 0;
    boost::system::error_code error;
};
struct TaskResult { ReporterTaskResult result; };
struct ConsoleLogChanged {};
struct FlushTick {};
struct HeartbeatTick {};
struct SnapshotTick {};
// One line of standard input (its length), or its end (0), or a failure.
struct StdinLine {
    std::size_t bytes = 0;
    bool failed = false;
};
struct Interrupt {};
}  // namespace loop_event

using ReporterEvent =
    std::variant<loop_event::SocketRead, loop_event::TaskResult, loop_event::ConsoleLogChanged,
                 loop_event::FlushTick, loop_event::HeartbeatTick, loop_event::SnapshotTick,
                 loop_event::StdinLine, loop_event::Interrupt>;

// The handle background tasks report through; cheap to copy into a task.
// A result sent after the loop is gone is dropped.
class TaskResultSender {
public:
    TaskResultSender() = default;
    explicit TaskResultSender(Sender<ReporterEvent> events) : events_(std::move(events)) {}
    void send(ReporterTaskResult result) const {
        events_.try_send(ReporterEvent(loop_event::TaskResult{std::move(result)}));
    }

private:
    Sender<ReporterEvent> events_;
};

}  // namespace velmora
