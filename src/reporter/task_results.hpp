#pragma once
// Applying the results of the reporter's background tasks
// (ReporterTaskResult, reporter/task_result.hpp) on the loop task: the only
// place where remote work changes the run state, and where follow-up work
// starts (log compaction, the summary file, the next upload).

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "reporter/loop_events.hpp"
#include "reporter/reporter_ingest.hpp"
#include "reporter/run_state.hpp"
#include "reporter/wal_spill.hpp"
#include "reporter/task_result.hpp"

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
    std::filesystem::path run_dir;
    Wal* wal = nullptr;
    const TaskEnv* env = nullptr;  // none: no follow-up task is started (tests)
    BatchLimits limits;
    std::uint64_t buffer_cap = kBufferedBytesCap;  // reporter/wal_spill.hpp
    // Follow-ups owned by other parts of the reporter; empty ones are skipped.
    std::function<void(RunState&)> spawn_run_finish;
    std::function<void(RunState&)> spawn_git_diff_upload;
    // The finish protocol applies the stop results.
    std::function<void(ReporterTaskResult&&, RunState&)> apply_stop_result;
};

// Applies one result. Never fails: problems are logged, written to
// errors.log and recorded as run warnings. Without a run state nothing
// changes. `epoch` names the run state whose task sent the result (0: the
// current one). A result of a state a later init replaced only settles the
// batch its task posted, if any; the rest of it is no news for this state.
void handle_task_result(ReporterTaskResult result, TaskResultContext& ctx,
                        std::optional<RunState>& state, std::uint64_t epoch = 0);

// files/velmora-summary.json from the metric statistics and the SDK's
// summary values (a summary value replaces the statistics of its metric);
// nothing is written when both are empty.
void write_summary_file(const std::filesystem::path& run_dir, const RunState& state);
std::string summary_file_text(const RunState& state);

}  // namespace velmora
