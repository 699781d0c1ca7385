/*
 * Ends a run by sending, one after the other, the last metric batch, the snapshot, the console log
 * and the stop. spawn_run_finish takes the stop, freezes what is to be sent in a FinishJob and
 * raises the in-flight marks; run_finish works from that job without touching the run state;
 * apply_stop_result carries its single result back into the state. The chunk and histogram counts
 * in the result tie the halves together: they say how much of the front of the buffers the service
 * took. A failed finish leaves the stop pending for a later spawn_run_finish.
 */
#include "reporter/finish.hpp"

#include "cloud/stop_event.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "reporter/finish_state.hpp"
#include "reporter/flush.hpp"
#include "reporter/log_target.hpp"
#include "reporter/registration.hpp"
#include "reporter/snapshot_cycle.hpp"
#include "reporter/snapshot_payload.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/state_files.hpp"
#include "wal/wal.hpp"

namespace velmora {

namespace {

// Holding both shared pointers by value keeps the clients alive in this coroutine's frame for as
// long as run_finish uses its references to them.
boost::asio::awaitable<void> finish_task(std::shared_ptr<ReporterIngest> ingest,
                                         std::shared_ptr<ReporterUploads> uploads, FinishJob job,
                                         TaskResultSender results) {
    results.send(co_await run_finish(*ingest, *uploads, std::move(job)));
}

// An ok status also covers a rewrite that compact_wal put off because values still wait in the
// log. The failure line is a format string whose {} takes the error.
void rewrite_log(FinishContext& ctx, RunState& state, const char* failure_line) {
    if (ctx.wal == nullptr) return;
    if (auto st = compact_wal(*ctx.wal, state); !st.ok())
        log::warn(kReporterLog, fmt::runtime(failure_line), st.error().display());
}

// Drops the whole log, so it may run only when no row is buffered or spilled. The confirmed
// batches leave the ledger only after a successful reset, since until then their rows are still in
// the log.
void empty_log(FinishContext& ctx, RunState& state, const char* failure_line) {
    if (ctx.wal == nullptr) return;
    if (auto st = ctx.wal->reset_wal(); st.ok())
        state.flush.ledger.uncompacted.clear();
    else
        log::warn(kReporterLog, fmt::runtime(failure_line), st.error().display());
}

// A finish that carries a batch holds the flush mark besides its own; either one left up would
// make spawn_run_finish return at once.
void settle_finish_marks(RunState& state) {
    state.flush.settled();
    state.finish.settled();
}

}  // namespace

bool finish_outstanding(const RunState& state) {
    return state.finish.pending_stop || state.finish.final_status || state.finish.in_flight() ||
           state.flush.in_flight() || state.snapshot.in_flight() || state.console_log_in_flight;
}

bool stop_already_confirmed(const RunState& state) {
    return state.finish.confirmed_stop && state.buffers.empty() &&
           !state.spill.active() && !state.snapshot.run_fields_dirty;
}

void spawn_run_finish(FinishContext& ctx, RunState& state) {
    if (ctx.env == nullptr || !ctx.uploads) return;
    if (state.finish.in_flight() || !state.registration.registered() || state.flush.in_flight() ||
        state.snapshot.in_flight() || state.console_log_in_flight || state.config_dirty ||
        state.config_uploads_in_flight != 0 || !state.registration.storage_key())
        return;
    // Comes after the guards because it takes the stop out of the state: a return below that
    // starts no finish has to put it back in pending_stop, or it is lost from memory.
    auto stop = load_pending_finish_state(ctx.run_dir, state);
    if (!stop) return;

    // The final flush is one batch within the limits. A backlog beyond that,
    // or a failed batch that must go out again unchanged before newer rows,
    // is drained by plain flushes first; each result tries the finish again.
    bool more_than_one_batch;
    // An unconfirmed batch is resent as it was cut, so its own counts decide. If it holds 3 chunks
    // and 2 arrived since, 5 > 3 and a plain flush goes first; with nothing new or spilled, 3 > 3
    // is false and the finish carries it.
    if (const auto& unconfirmed = state.flush.ledger.unconfirmed) {
        more_than_one_batch = state.buffers.chunks().size() > unconfirmed->scalar_chunks ||
                              state.buffers.histograms().size() > unconfirmed->histogram_records ||
                              state.spill.active();
    } else {
        const BatchTally cut = cut_batch(state.buffers.chunks(), state.buffers.histograms(), ctx.limits);
        more_than_one_batch = cut.chunks < state.buffers.chunks().size() ||
                              cut.histograms < state.buffers.histograms().size() || state.spill.active();
    }
    if (more_than_one_batch) {
        state.finish.pending_stop = std::move(*stop);
        spawn_batch_flush(ctx.run_id, ctx.run_dir, ctx.limits, state, *ctx.env);
        return;
    }

    FinishJob job;
    job.run_id = ctx.run_id;
    job.storage_key = *state.registration.storage_key();
    job.run_dir = ctx.run_dir;
    // The pointer leads into the ledger, where the batch stays until it is confirmed; the job gets
    // a copy of the body, so that a failed finish can send the same batch again.
    if (const InflightBatch* batch = next_batch(ctx.run_id, state, ctx.limits)) {
        // On disk before it is posted, like every batch; unwritten, nothing
        // goes, and the finish waits for a flush that can write it.
        if (!persist_before_post(ctx.run_dir, ctx.run_id, state, *ctx.env)) {
            // persist_before_post has already raised the flush mark and sent a FlushFailed, so
            // putting the stop back is all that is left to do.
            state.finish.pending_stop = std::move(*stop);
            return;
        }
        job.batch_body = batch->body;
        job.chunks = batch->scalar_chunks;
        job.histograms = batch->histogram_records;
        state.flush.start(state.epoch);
    }
    job.snapshot = build_snapshot_payload(ctx.run_id, state);
    // A copy, since the handler at the end needs the stop too when the task ends without a result
    // of its own.
    job.stop = *stop;

    state.finish.start();
    mark_snapshot_in_flight(state);

    spawn_reporter_task(*ctx.env,
                        finish_task(ctx.env->ingest, ctx.uploads, std::move(job), ctx.env->results),
                        [stop = std::move(*stop)](std::string what) -> ReporterTaskResult {
                            // How far the task got is unknown here, so nothing is reported as
                            // accepted: no rows are trimmed, and the batch stays in the ledger to
                            // go out again.
                            return task_result::StopFailed{std::move(what), stop, 0, 0, false};
                        });
}

boost::asio::awaitable<ReporterTaskResult> run_finish(ReporterIngest& ingest,
                                                      ReporterUploads& uploads, FinishJob job) {
    if (job.batch_body) {
        auto posted = co_await ingest.post_batch_body(*job.batch_body);
        if (!posted.ok())
            co_return task_result::StopFailed{"final metric flush failed: " + posted.error().display(),
                                              std::move(job.stop), 0, 0, false};
    } else {
        job.chunks = 0;
        job.histograms = 0;
    }
    auto snapshot = co_await ingest.post_snapshot(job.snapshot);
    // A batch sent above has landed by now, so its counts go along even with a failure: its rows
    // must be trimmed, not sent twice.
    if (!snapshot.ok())
        co_return task_result::StopFailed{"final snapshot failed: " + snapshot.error().display(),
                                          std::move(job.stop), job.chunks, job.histograms, false};

    // A missing console log is skipped, and a failed upload is logged without holding back the
    // stop.
    if (job.run_dir.stat(kConsoleLogFile, Open::LastLinkFollowed)) {
        auto uploaded = co_await uploads.upload_console_log(job.run_id, job.storage_key, job.run_dir, kConsoleLogFile);
        if (!uploaded.ok())
            log::error(kReporterLog, "Failed to upload console log for {}: {}", job.run_id,
                       uploaded.error().display());
    }

    auto stopped = co_await uploads.post_run_stop(job.run_id, job.stop);
    // With 4 chunks and 1 histogram posted and the stop refused, the result is StopFailed with 4,
    // 1 and true: apply_stop_failed trims those rows and confirms the snapshot, while the stop
    // waits for the retry.
    if (!stopped.ok())
        co_return task_result::StopFailed{stopped.error().display(), std::move(job.stop), job.chunks,
                                          job.histograms, true};
    co_return task_result::StopSucceeded{std::move(job.stop), job.chunks, job.histograms, true};
}

void apply_stop_succeeded(task_result::StopSucceeded r, FinishContext& ctx, RunState& state) {
    log::info(kReporterLog, "Run {} stopped: {}", ctx.run_id, stop_status_from_event(r.stop));
    const bool flushed = r.chunks > 0 || r.histograms > 0;
    trim_and_refill(state, r.chunks, r.histograms, ctx.wal, ctx.run_id, ctx.buffer_cap);
    if (flushed) state.flush.ledger.confirm_unconfirmed();
    confirm_snapshot(state);
    settle_finish_marks(state);

    const bool data_remains = !state.buffers.empty() || state.spill.active();
    const bool remains = data_remains || state.snapshot.dirty || state.snapshot.run_fields_dirty ||
                         !state.warnings.empty();
    if (remains) {
        // What arrived during the finish goes out first; the same stop follows.
        persist_pending_finish_state(ctx.run_dir, state, r.stop);
        state.finish.pending_stop = r.stop;
        if (data_remains || state.snapshot.run_fields_dirty) {
            if (persist_generation_metadata(ctx.run_dir, ctx.run_id, state))
                rewrite_log(ctx, state, "WAL rewrite failed after finish success with pending tail: {}");
            else
                log::warn(kReporterLog,
                          "Skipping WAL rewrite after finish success for {} until generation metadata is durable",
                          ctx.run_id);
        } else if (flushed && persist_generation_metadata(ctx.run_dir, ctx.run_id, state)) {
            // No rows are buffered or spilled in this branch, only a snapshot or warnings wait, so
            // the log can be emptied instead of rewritten.
            empty_log(ctx, state, "WAL truncate failed after finish success with pending snapshot retry: {}");
        }
        // Follows the change to the log: a crash in between leaves ledger entries for rows already
        // gone, while the other order could leave confirmed rows in the log with nothing to mark
        // them as sent.
        persist_inflight_batches(ctx.run_dir, ctx.run_id, state.flush.ledger);
        persist_pending_snapshot(ctx.run_dir, ctx.run_id, state);
        return;
    }

    // Clears memory only; the pending finish file stays until the finish is recorded below.
    clear_pending_finish(state);
    if (flushed && persist_generation_metadata(ctx.run_dir, ctx.run_id, state))
        empty_log(ctx, state, "WAL truncate failed: {}");
    persist_inflight_batches(ctx.run_dir, ctx.run_id, state.flush.ledger);
    persist_pending_snapshot(ctx.run_dir, ctx.run_id, state);
    // Remembered in memory and on disk, so that neither this reporter's
    // shutdown nor a later `sync` stops the finished run a second time. The
    // record is written before the pending finish goes: a crash in between
    // leaves a run that reads as finished, never one that reads as crashed.
    state.finish.confirmed_stop = r.stop;
    if (auto st = record_reporter_finish(ctx.run_dir, r.stop); !st) {
        // Without the record, a later sync would take a dead reporter with no
        // pending finish for a crash: the pending finish stays instead, so
        // that sync sends this same stop again rather than contradict it.
        log::error(kReporterLog,
                   "Failed to record the confirmed finish for {}: {}; keeping the pending finish so that a "
                   "later sync sends the same stop",
                   ctx.run_dir.path().string(), st.error().display());
        return;
    }
    if (auto st = remove_state_file(ctx.run_dir, kPendingFinishFile); !st)
        log::warn(kReporterLog, "Failed to clear pending finish state for {}: {}", ctx.run_dir.path().string(),
                  st.error().display());
}

void apply_stop_failed(task_result::StopFailed r, FinishContext& ctx, RunState& state) {
    log::error(kReporterLog, "Stop failed for {}: {} — keeping stop event {} for retry", ctx.run_id,
               r.message, stop_status_from_event(r.stop));
    const bool flushed = r.chunks > 0 || r.histograms > 0;
    trim_and_refill(state, r.chunks, r.histograms, ctx.wal, ctx.run_id, ctx.buffer_cap);
    if (flushed) state.flush.ledger.confirm_unconfirmed();
    // The snapshot is settled apart from the rows, since a batch can land and the snapshot after
    // it fail.
    if (r.snapshot_accepted)
        confirm_snapshot(state);
    else
        state.snapshot.restore_failed();
    // Has to precede the move below, which takes the event out of the result; it also sets
    // final_status.
    persist_pending_finish_state(ctx.run_dir, state, r.stop);
    state.finish.pending_stop = std::move(r.stop);
    settle_finish_marks(state);
    // The flushed rows leave the log at once, durable metadata or not: the
    // retry must not send them a second time under a new batch id.
    if (flushed) rewrite_log(ctx, state, "WAL rewrite failed after finish retry setup: {}");
    persist_inflight_batches(ctx.run_dir, ctx.run_id, state.flush.ledger);
    persist_pending_snapshot(ctx.run_dir, ctx.run_id, state);
}

void apply_stop_result(ReporterTaskResult&& result, FinishContext& ctx, RunState& state) {
    if (auto* ok = std::get_if<task_result::StopSucceeded>(&result))
        apply_stop_succeeded(std::move(*ok), ctx, state);
    else if (auto* failed = std::get_if<task_result::StopFailed>(&result))
        apply_stop_failed(std::move(*failed), ctx, state);
}

}  // namespace velmora
