#pragma once
// What wakes the reporter's loop. Every source (the socket reader, the three
// timers, standard input, Ctrl-C, the console-log watcher and the background
// tasks) posts into one channel, which the loop drains in arrival order: a
// source that is always ready (a busy socket) waits its turn behind the
// others instead of starving them.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "async/channel.hpp"
#include "reporter/task_result.hpp"

namespace velmora {

namespace loop_event {
// The SDK connection has something to read: bytes, its end or an error.
// The loop reads it itself, 64 KiB at a time, for as long as bytes keep
// coming and no other event waits; only then does it wait for readiness
// again. Under load the loop thus reads without a hand-off per chunk.
struct SocketReadable {};
// `epoch`: the run state whose task sent it (RunState::epoch); 0 when the
// sender names none, which counts as the current state.
struct TaskResult {
    ReporterTaskResult result;
    std::uint64_t epoch = 0;
};
struct ConsoleLogChanged {};
struct FlushTick {};
struct HeartbeatTick {};
struct SnapshotTick {};
// One line of standard input (its length), or its end (0), or a failure.
struct StdinLine {
    std::size_t bytes = 0;
    bool failed = false;
};
// Ctrl-C (SIGINT) or SIGTERM: the same graceful end.
struct Interrupt {
    int signal = SIGINT;
};
// The pending snapshot file is due to catch up with the run state.
struct PendingSnapshotDue {};
}  // namespace loop_event

using ReporterEvent =
    std::variant<loop_event::SocketReadable, loop_event::TaskResult, loop_event::ConsoleLogChanged,
                 loop_event::FlushTick, loop_event::HeartbeatTick, loop_event::SnapshotTick,
                 loop_event::StdinLine, loop_event::Interrupt, loop_event::PendingSnapshotDue>;

// The handle background tasks report through; cheap to copy into a task.
// A result sent after the loop is gone is dropped.
class TaskResultSender {
public:
    TaskResultSender() = default;
    explicit TaskResultSender(Sender<ReporterEvent> events) : events_(std::move(events)) {}
    void send(ReporterTaskResult result) const {
        events_.try_send(ReporterEvent(loop_event::TaskResult{std::move(result), epoch_}));
    }
    // A sender whose results name the run state of `epoch`; tasks keep the
    // copy they were started with.
    TaskResultSender for_epoch(std::uint64_t epoch) const {
        TaskResultSender s = *this;
        s.epoch_ = epoch;
        return s;
    }

private:
    Sender<ReporterEvent> events_;
    std::uint64_t epoch_ = 0;
};

}  // namespace velmora
