/*
 * Posts run snapshots in the background, one at a time. The state is marked in flight before the
 * task starts; the task works on its own payload and sends back a result, which the apply
 * functions use to confirm or restore the cycle.
 */
#include "reporter/snapshot_cycle.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "reporter/error_log.hpp"
#include "reporter/log_target.hpp"

namespace velmora {

namespace {

// Parameters are taken by value so the coroutine frame keeps them alive across the co_await.
boost::asio::awaitable<void> snapshot_task(std::shared_ptr<ReporterIngest> ingest, Json payload,
                                           TaskResultSender results) {
    auto posted = co_await ingest->post_snapshot(payload);
    if (!posted.ok()) {
        results.send(task_result::SnapshotFailed{posted.error().display()});
        co_return;
    }
    results.send(task_result::SnapshotSucceeded{});
}

}  // namespace

std::optional<Json> begin_snapshot(const std::string& run_id, RunState& state) {
    if (!snapshot_changed(state)) return std::nullopt;
    // Nothing is marked on this path, so a later call can try again.
    if (state.snapshot.in_flight() || state.finish.in_flight()) return std::nullopt;
    Json payload = build_snapshot_payload(run_id, state);
    mark_snapshot_in_flight(state);
    return payload;
}

// Taken as the payload is built: with 3 warnings now, start gets 3 even if a fourth arrives during
// the post.
void mark_snapshot_in_flight(RunState& state) { state.snapshot.start(state.warnings.size(), state.current_step); }

void confirm_snapshot(RunState& state) { state.snapshot.confirm(state.warnings, state.current_step); }

void spawn_snapshot(const std::string& run_id, RunState& state, const TaskEnv& env) {
    auto payload = begin_snapshot(run_id, state);
    if (!payload) return;
    // Error text handed to the lambda becomes SnapshotFailed, the same result a failed post gives.
    spawn_reporter_task(env, snapshot_task(env.ingest, std::move(*payload), env.results),
                        [](std::string what) -> ReporterTaskResult {
                            return task_result::SnapshotFailed{std::move(what)};
                        });
}

void apply_snapshot_succeeded(TaskResultContext& ctx, RunState& state) {
    confirm_snapshot(state);
    // Runs after the confirm, so it works from the settled state.
    persist_pending_snapshot(ctx.run_dir, ctx.run_id, state);
    if (ctx.spawn_run_finish) ctx.spawn_run_finish(state);
}

void apply_snapshot_failed(const task_result::SnapshotFailed& r, TaskResultContext& ctx,
                           RunState& state) {
    log::error(kReporterLog, "Snapshot failed for {}: {}", ctx.run_id, r.message);
    append_error_log(ctx.run_dir, "snapshot failed: " + r.message);
    state.snapshot.restore_failed();
    record_run_warning(ctx.run_dir, ctx.run_id, state, "error", "snapshot failed: " + r.message);
    if (ctx.spawn_run_finish) ctx.spawn_run_finish(state);
}

}  // namespace velmora
