/*
 * Routes the result of each background task to the code that applies it to the run state. Replay
 * results go first because they need no state; without one, the others are dropped. A result from
 * an earlier epoch takes a side path that can only settle the flush the state still holds for it,
 * while a current one goes to the apply function or callback of its kind. Callbacks in the context
 * start the follow-up work, and an empty one is skipped.
 */
#include "reporter/apply_task_results.hpp"

#include "logging/log.hpp"
#include "reporter/error_log.hpp"
#include "reporter/config_upload.hpp"
#include "reporter/flush.hpp"
#include "reporter/heartbeat.hpp"
#include "reporter/log_target.hpp"
#include "reporter/registration.hpp"
#include "reporter/snapshot_cycle.hpp"

namespace velmora {

namespace {

// Joins the lambdas into one visitor whose call operators compete in overload resolution. A lambda
// naming a type wins over a generic auto& one, so the latter catches just the kinds left over.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

void handle_task_result(ReporterTaskResult result, TaskResultContext& ctx,
                        std::optional<RunState>& state, std::uint64_t epoch) {
    namespace tr = task_result;
    if (std::holds_alternative<tr::ReplaySucceeded>(result) || std::holds_alternative<tr::ReplayFailed>(result)) {
        if (ctx.apply_replay_result) ctx.apply_replay_result(std::move(result), state);
        return;
    }
    if (!state) {
        // Every task is started for a run state, which lives until the end.
        log::debug(kReporterLog, "Task result for run {} without a run state", ctx.run_id);
        return;
    }
    RunState& s = *state;
    // With the state at epoch 4, a result sent under epoch 3 turns in here and goes no further,
    // while 0 and 4 pass on to the normal visit.
    if (epoch != 0 && epoch != s.epoch) {
        // Only the flush in flight can still be the earlier state's: the new
        // state took its batch over and waits for this very answer.
        const bool owns_flush = s.flush.held_by(epoch);
        std::visit(overloaded{
                       [&](tr::FlushSucceeded& r) {
                           if (owns_flush) settle_stale_flush(r.chunks, r.histograms, true, ctx, s);
                       },
                       [&](tr::FlushFailed& r) {
                           // Returns before the logging too, so a failure of a flush this state
                           // does not hold leaves no line in errors.log.
                           if (!owns_flush) return;
                           log::error(kReporterLog, "Flush failed for {}: {}", ctx.run_id, r.message);
                           append_error_log(ctx.run_dir, "flush failed: " + r.message);
                           settle_stale_flush(0, 0, false, ctx, s);
                       },
                       // A finish's final batch landed when it reports rows.
                       [&](tr::StopSucceeded& r) {
                           // Two chunks and no histograms make the flag true; zero of both make it
                           // false.
                           if (owns_flush)
                               settle_stale_flush(r.chunks, r.histograms, r.chunks + r.histograms > 0, ctx, s);
                       },
                       [&](tr::StopFailed& r) {
                           // A stop can fail after its final batch went out, so the rows it
                           // reports decide here as well, not the failure.
                           if (owns_flush)
                               settle_stale_flush(r.chunks, r.histograms, r.chunks + r.histograms > 0, ctx, s);
                       },
                       [&](auto&) {},
                   },
                   result);
        log::debug(kReporterLog, "Settled a task result of an earlier run state of {}", ctx.run_id);
        return;
    }
    std::visit(
        overloaded{
            [&](tr::InitSucceeded& r) { apply_init_succeeded(r, ctx, s); },
            [&](tr::ResumeSucceeded& r) { apply_resume_succeeded(r, ctx, s); },
            [&](tr::InitFailed& r) { apply_init_failed(r, ctx, s); },
            [&](tr::FlushSucceeded& r) { apply_flush_succeeded(r, ctx, s); },
            [&](tr::FlushFailed& r) { apply_flush_failed(r, ctx, s); },
            [&](tr::SnapshotSucceeded&) { apply_snapshot_succeeded(ctx, s); },
            [&](tr::SnapshotFailed& r) { apply_snapshot_failed(r, ctx, s); },
            [&](tr::StopSucceeded& r) {
                // r refers into the by-value result, so it may be moved from; it is wrapped in a
                // new ReporterTaskResult, which lets one callback take both stop outcomes.
                if (ctx.apply_stop_result) ctx.apply_stop_result(std::move(r), s);
            },
            [&](tr::StopFailed& r) {
                if (ctx.apply_stop_result) ctx.apply_stop_result(std::move(r), s);
            },
            [&](tr::HeartbeatSucceeded&) { apply_heartbeat_succeeded(s); },
            [&](tr::HeartbeatFailed& r) { apply_heartbeat_failed(r, ctx, s); },
            [&](tr::ConsoleLogUploaded& r) {
                // The size was measured as the upload began. If that was 500 bytes and the file
                // now has 700, the spawn below still finds something to send.
                s.console_log_uploaded_bytes = r.bytes;
                // Must be cleared before the follow-ups: the finish waits while an upload is in
                // flight, and spawn_console_log_upload returns at once when this is set.
                s.console_log_in_flight = false;
                // Goes before the next upload, which would otherwise mark itself in flight and
                // hold the finish back again.
                if (ctx.spawn_run_finish) ctx.spawn_run_finish(s);
                // A change event that came while this upload ran was dropped
                // (one upload at a time); the file has grown if so. With a
                // stop recorded, the finish sends the rest instead.
                if (ctx.spawn_console_log_upload) ctx.spawn_console_log_upload(s);
            },
            [&](tr::ConsoleLogFailed&) { s.console_log_in_flight = false; },
            [&](tr::DiffUploaded&) { log::info(kReporterLog, "Diff uploaded for run {}", ctx.run_id); },
            [&](tr::DiffFailed&) { log::warn(kReporterLog, "Diff upload failed for run {}", ctx.run_id); },
            [&](tr::ConfigUploaded&) { apply_config_uploaded(ctx, s); },
            [&](tr::ConfigFailed&) { apply_config_failed(ctx, s); },
            // Applied above, whatever the state.
            [&](tr::ReplaySucceeded&) {},
            [&](tr::ReplayFailed&) {},
        },
        result);
}

}  // namespace velmora
