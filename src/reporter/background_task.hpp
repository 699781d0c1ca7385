#pragma once
// What every background task of the reporter needs: where it runs, how it
// reaches the service, where it reports (TaskEnv), how it is started, and
// what applying its result on the loop task may use (TaskResultContext).

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "reporter/loop_wakeups.hpp"
#include "reporter/reporter_ingest.hpp"
#include "reporter/run_state.hpp"
#include "reporter/task_result.hpp"
#include "reporter/wal_spill.hpp"

namespace velmora {

class Wal;

// What a spawner hands its detached task: where to run, how to reach the
// service, where to report.
struct TaskEnv {
    boost::asio::any_io_executor executor;
    std::shared_ptr<ReporterIngest> ingest;
    TaskResultSender results;
};

// Starts `task` detached. If it throws, `on_exception(what)` is reported in
// its place, so that the in-flight mark of its kind is still cleared.
void spawn_reporter_task(const TaskEnv& env, boost::asio::awaitable<void> task,
                         std::function<ReporterTaskResult(std::string)> on_exception);

// What handle_task_result needs besides the result and the run state.
struct TaskResultContext {
    std::string run_id;
    HeldFolder run_dir;
    Wal* wal = nullptr;
    const TaskEnv* env = nullptr;  // none: no follow-up task is started (tests)
    BatchLimits limits;
    std::uint64_t buffer_cap = kBufferedBytesCap;  // reporter/wal_spill.hpp
    // Follow-ups owned by other parts of the reporter; empty ones are skipped.
    std::function<void(RunState&)> spawn_run_finish;
    std::function<void(RunState&)> spawn_git_diff_upload;
    std::function<void(RunState&)> spawn_console_log_upload;
    // The finish protocol applies the stop results.
    std::function<void(ReporterTaskResult&&, RunState&)> apply_stop_result;
    // The take-over of a sync's histogram replay applies the replay results,
    // with or without a run state: the replay is the run folder's, not a
    // state's, and may end before the first init.
    std::function<void(ReporterTaskResult&&, std::optional<RunState>&)> apply_replay_result;
    // Where the shutdown's finish keeps the flush failure it last said: it
    // tries again after a pause until its limit, and the same failure again
    // settles without another line. None: every failure is said.
    std::string* said_flush_failure = nullptr;
};

}  // namespace velmora
