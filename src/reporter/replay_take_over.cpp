#include "reporter/replay_take_over.hpp"

#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/committed_histograms.hpp"
#include "sync_state/snapshot_fields.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<void> histogram_replay_task(std::shared_ptr<ReporterIngest> ingest, HeldFolder run_dir,
                                                   std::string run_id, BatchLimits limits,
                                                   TaskResultSender results) {
    // The key the rows were written with keys their batch ids, whatever the
    // metadata holds by now.
    auto key = committed_histograms_key(run_dir);
    if (!key) {
        results.send(task_result::ReplayFailed{key.error().display()});
        co_return;
    }
    // The log holds none of the replay's rows: nothing of it is emptied.
    // A reporter stopped before the file is retired leaves it for whoever
    // comes next, who sends both again, the batches dropped by their ids.
    const CommittedReplayTaker taker{std::move(run_id), key->value_or(""), limits, nullptr, kReporterLog, {}};
    auto completed = co_await complete_committed_histograms(*ingest, run_dir, taker);
    if (!completed) {
        results.send(task_result::ReplayFailed{completed.error().display()});
        co_return;
    }
    task_result::ReplaySucceeded done;
    if (*completed) done.snapshot = std::move((*completed)->snapshot);
    results.send(std::move(done));
}

void replay_left_for_a_sync(const std::string& run_id, const std::string& cause) {
    // The log was emptied behind the replay before this reporter logged
    // anything: a sync completes it later as it finds it.
    log::warn(kReporterLog, "Run {}: the histogram rows a sync committed could not be sent ({}); they stay for a sync",
              run_id, cause);
}

}  // namespace

void spawn_histogram_replay(const std::string& run_id, const HeldFolder& run_dir, const BatchLimits& limits,
                            const TaskEnv& env) {
    log::info(kReporterLog, "Sending the histogram rows a sync of run {} committed", run_id);
    spawn_reporter_task(env, histogram_replay_task(env.ingest, run_dir, run_id, limits, env.results),
                        [](std::string what) -> ReporterTaskResult {
                            return task_result::ReplayFailed{std::move(what)};
                        });
}

std::optional<Json> apply_histogram_replay_result(ReporterTaskResult& result, const std::string& run_id) {
    if (const auto* failed = std::get_if<task_result::ReplayFailed>(&result)) {
        replay_left_for_a_sync(run_id, failed->message);
        return std::nullopt;
    }
    auto* done = std::get_if<task_result::ReplaySucceeded>(&result);
    if (done == nullptr || done->snapshot.is_null()) return std::nullopt;
    return std::move(done->snapshot);
}

void merge_replay_snapshot(RunState& state, const Json& snapshot) {
    const auto current = u64_field(snapshot, "current_step");
    const auto next = u64_field(snapshot, "next_implicit_step");
    if (current && *current > state.current_step) state.current_step = *current;
    if (next && *next > state.next_implicit_step) state.next_implicit_step = *next;
    if (state.current_step > state.snapshot.acked_step()) state.snapshot.dirty = true;
}

}  // namespace velmora
