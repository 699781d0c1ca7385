#include "reporter/flush.hpp"

#include <malloc.h>

#include <chrono>

#include "cloud/batch_body.hpp"
#include "cloud/run_writes.hpp"
#include "logging/log.hpp"
#include "reporter/error_log.hpp"
#include "reporter/frame_logging.hpp"
#include "reporter/log_target.hpp"
#include "reporter/registration.hpp"
#include "reporter/snapshot_payload.hpp"
#include "reporter/summary_file.hpp"
#include "reporter/wal_spill.hpp"
#include "sync_state/replay_handover.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<void> batch_flush_task(std::shared_ptr<ReporterIngest> ingest, std::string body_text,
                                              BatchTally tally, TaskResultSender results) {
    const auto start = std::chrono::steady_clock::now();
    auto posted = co_await ingest->post_batch_text(std::move(body_text));
    if (!posted.ok()) {
        results.send(task_result::FlushFailed{posted.error().display()});
        co_return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    results.send(task_result::FlushSucceeded{static_cast<std::uint64_t>(elapsed.count()),
                                             tally.chunks, tally.scalar_rows, tally.scalar_bytes,
                                             tally.histograms, tally.histogram_bytes});
}

// Point-line bytes of the confirmed batches the log still holds.
std::uint64_t uncompacted_bytes(const FlushLedger& ledger) {
    std::uint64_t total = 0;
    for (const auto& b : ledger.uncompacted) {
        for (const char* key : {"datapoints_bytes", "histograms_bytes"}) {
            auto it = b.body.find(key);
            if (it != b.body.end() && it->is_number_unsigned()) total += it->get<std::uint64_t>();
        }
    }
    return total;
}

BatchTally tally_of(const InflightBatch& batch) {
    auto count = [&](const char* key) -> std::uint64_t {
        auto it = batch.body.find(key);
        return it != batch.body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    return BatchTally{batch.scalar_chunks, count("scalar_row_count"), count("scalar_bytes"),
                      batch.histogram_records, count("histogram_bytes")};
}

// The loop's body writer: its buffers keep their capacity from one batch to
// the next. Per thread, since the loop may resume on any of the runtime's;
// a body is written and read within one synchronous call.
BatchBodyWriter& batch_writer() {
    thread_local BatchBodyWriter writer;
    writer.keep_rows(true);
    return writer;
}

// The members beside the rows of what the writer last wrote, to tell
// whether its text is a given batch's.
thread_local std::optional<Json> last_written;

Json without_rows(const Json& body) {
    Json out = Json::object();
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "datapoints_tsv" && it.key() != "histograms_tsv") out[it.key()] = it.value();
    return out;
}

// The writer's text when it wrote exactly `batch` (its ids stand for its
// rows, and the other members must all match), else empty: a batch posted
// again after a failure may have been cut before other writes.
std::string_view written_text_of(const InflightBatch& batch) {
    if (last_written && batch.body.is_object() && without_rows(batch.body) == *last_written)
        return batch_writer().text();
    return {};
}

// The body of `batch` as the compact JSON text to post.
std::string batch_body_text(const InflightBatch& batch) {
    const std::string_view written = written_text_of(batch);
    return written.empty() ? json_compact(batch.body) : std::string(written);
}

}  // namespace

const InflightBatch* next_batch(const std::string& run_id, RunState& state, const BatchLimits& limits) {
    if (state.flush.ledger.unconfirmed) return &*state.flush.ledger.unconfirmed;
    if (!state.registration.storage_key()) return nullptr;
    const BatchTally tally = cut_batch(state.buffers.chunks(), state.buffers.histograms(), limits);
    if (tally.empty()) return nullptr;
    const std::string& key = *state.registration.storage_key();
    InflightBatch batch;
    batch.storage_key = key;
    batch.scalar_chunks = tally.chunks;
    batch.histogram_records = tally.histograms;
    const BatchCounts counts{tally.chunks, tally.scalar_rows, tally.scalar_bytes, tally.histograms,
                             tally.histogram_bytes};
    // The body is written once, as the text to post; the stored value is
    // made from the same rows and batch ids.
    BatchBodyWriter& writer = batch_writer();
    last_written.reset();
    writer.write(run_id, key, state.registration.generation(), state.buffers.chunks(), tally.chunks,
                 state.buffers.histograms(), tally.histograms, counts);
    batch.body = build_ingest_batch_body(writer, run_id, state.registration.generation(), counts);
    last_written = without_rows(batch.body);
    state.flush.ledger.unconfirmed = std::move(batch);
    return &*state.flush.ledger.unconfirmed;
}

Status compact_wal(Wal& wal, RunState& state) {
    // Not yet: the log still holds, where values wait, rows that are
    // buffered at the front or confirmed; the ledger keeps their batches.
    if (!spill_compactable(state)) return ok_status();
    auto rewritten = rewrite_wal(wal, state);
    if (rewritten.ok()) state.flush.ledger.uncompacted.clear();
    return rewritten;
}

namespace {

// The ledger as the in-flight file holds it; a batch just cut goes to disk
// as the text that will be posted.
Status write_ledger(const HeldFolder& run_dir, const std::string& run_id, const FlushLedger& ledger) {
    const InflightBatch* out = ledger.unconfirmed ? &*ledger.unconfirmed : nullptr;
    return persist_inflight_batches(run_dir, run_id, ledger.uncompacted, out,
                                    out != nullptr ? written_text_of(*out) : std::string_view());
}

}  // namespace

void persist_inflight_batches(const HeldFolder& run_dir, const std::string& run_id,
                              const FlushLedger& ledger) {
    auto written = write_ledger(run_dir, run_id, ledger);
    if (!written.ok())
        log::warn(kReporterLog, "Failed to persist in-flight batches for {}: {}", run_id,
                  written.error().display());
}

bool persist_before_post(const HeldFolder& run_dir, const std::string& run_id, RunState& state,
                         const TaskEnv& env) {
    auto written = write_ledger(run_dir, run_id, state.flush.ledger);
    if (written) return true;
    state.flush.start(state.epoch);
    env.results.send(task_result::FlushFailed{inflight_write_failure(run_dir, written.error())});
    return false;
}

void spawn_batch_flush(const std::string& run_id, const HeldFolder& run_dir,
                       const BatchLimits& limits, RunState& state, const TaskEnv& env) {
    if (state.buffers.empty() && !state.flush.ledger.unconfirmed) return;
    if (state.flush.in_flight()) return;
    if (!state.registration.storage_key()) {
        env.results.send(
            task_result::FlushFailed{fmt::format("run {} is missing storage_key", run_id)});
        return;
    }
    const InflightBatch* batch = next_batch(run_id, state, limits);
    if (batch == nullptr) return;
    // On disk before it is posted: if the reporter dies after the service
    // applied it, whoever picks the run up resends these very bytes.
    if (!persist_before_post(run_dir, run_id, state, env)) return;
    state.flush.start(state.epoch);
    spawn_reporter_task(env, batch_flush_task(env.ingest, batch_body_text(*batch), tally_of(*batch), env.results),
                        [](std::string what) -> ReporterTaskResult {
                            return task_result::FlushFailed{std::move(what)};
                        });
}

void apply_flush_succeeded(const task_result::FlushSucceeded& r, TaskResultContext& ctx,
                           RunState& state) {
    if (!state.flush.in_flight()) {
        // The flush of a run state that a later init replaced: its counts say
        // nothing about this state's buffers, which must not be trimmed.
        log::info(kReporterLog, "Flushed {} scalar rows and {} histograms for run {} before it was re-initialised",
                  r.scalar_rows, r.histograms, ctx.run_id);
        return;
    }
    trim_and_refill(state, r.chunks, r.histograms, ctx.wal, ctx.run_id, ctx.buffer_cap);
    state.flush.succeeded(r.scalar_rows);
    state.flush.ledger.confirm_unconfirmed();
    log::info(kReporterLog,
              "Flushed {} scalar rows and {} histograms for run {} ({} scalar bytes, {} histogram "
              "bytes, {}ms)",
              r.scalar_rows, r.histograms, ctx.run_id, r.scalar_bytes, r.histogram_bytes,
              r.elapsed_ms);
    if (state.flush.count() % 10 == 0)
        log::info(kReporterLog, "Stats for {}: {} flushes, {} rows, {} errors", ctx.run_id,
                  state.flush.count(), state.flush.rows(), state.error_count);

    // A compaction rewrites everything still buffered. While a backlog
    // drains, doing that after every batch would cost the square of the
    // backlog on the loop task; it waits until the confirmed rows are twice
    // what it would have to write, so that the log shrinks to a third.
    // The ledger keeps the confirmed batches meanwhile, so that nobody sends
    // their rows again from the log.
    // Values that wait in the log count too: a compaction copies them.
    const std::uint64_t uncompacted = uncompacted_bytes(state.flush.ledger);
    const bool worth_compacting =
        2 * (state.buffers.bytes() + spilled_log_bytes(state, ctx.wal)) <= uncompacted;
    if (!worth_compacting) {
        // Nothing to do yet.
    } else if (persist_generation_metadata(ctx.run_dir, ctx.run_id, state)) {
        if (ctx.wal != nullptr) {
            auto rewritten = compact_wal(*ctx.wal, state);
            if (!rewritten.ok())
                log::warn(kReporterLog, "WAL rewrite failed after flush: {}", rewritten.error().display());
        }
    } else {
        log::warn(kReporterLog, "Skipping WAL rewrite after flush for {} until generation metadata is durable",
                  ctx.run_id);
    }
    // Freed rows go back to the system now and then: the loop hops between
    // the runtime's threads, whose heaps would otherwise keep what the
    // drained batches held mapped.
    if (state.flush.count() % 64 == 0) ::malloc_trim(0);

    // A backlog drains batch after batch, before the finish takes the rest.
    if (ctx.env != nullptr && state.registration.registered() && !state.finish.in_flight() &&
        state.buffers.limits_reached(ctx.limits))
        spawn_batch_flush(ctx.run_id, ctx.run_dir, ctx.limits, state, *ctx.env);
    // After the compaction: a crash in between leaves a confirmed entry
    // whose rows the log no longer starts with, which the next reader skips.
    // A next batch already on its way wrote the ledger with it: one file
    // write per batch while a backlog drains.
    const bool draining = state.flush.in_flight();
    if (!draining) persist_inflight_batches(ctx.run_dir, ctx.run_id, state.flush.ledger);

    // The statistics and the snapshot change only with new messages (which
    // write the pending snapshot themselves): while a backlog drains, the
    // batch that ends the drain writes them.
    if (!draining && (!state.metric_stats.empty() || !state.summary_values.empty()))
        write_summary_file(ctx.run_dir, state);
    if (!draining) persist_pending_snapshot(ctx.run_dir, ctx.run_id, state);

    if (ctx.spawn_run_finish) ctx.spawn_run_finish(state);
}

void settle_stale_flush(std::uint64_t chunks, std::uint64_t histograms, bool applied,
                        TaskResultContext& ctx, RunState& state) {
    state.flush.settled();
    if (!applied) return;
    trim_and_refill(state, chunks, histograms, ctx.wal, ctx.run_id, ctx.buffer_cap);
    state.flush.ledger.confirm_unconfirmed();
    log::info(kReporterLog, "Flushed {} scalar and {} histogram messages for run {} before it was re-initialised",
              chunks, histograms, ctx.run_id);
    // Out of the log before the ledger forgets them, as after any flush.
    // (Before the new state is registered the log keeps them a while; the
    // ledger remembers them meanwhile.)
    if (ctx.wal != nullptr && state.registration.storage_key() &&
        persist_generation_metadata(ctx.run_dir, ctx.run_id, state)) {
        if (auto rewritten = compact_wal(*ctx.wal, state); !rewritten.ok())
            log::warn(kReporterLog, "WAL rewrite failed after flush: {}", rewritten.error().display());
    }
    persist_inflight_batches(ctx.run_dir, ctx.run_id, state.flush.ledger);
}

void apply_flush_failed(const task_result::FlushFailed& r, TaskResultContext& ctx,
                        RunState& state) {
    state.flush.failed();
    if (ctx.said_flush_failure != nullptr) {
        if (*ctx.said_flush_failure == r.message) return;
        *ctx.said_flush_failure = r.message;
    }
    log::error(kReporterLog, "Flush failed for {}: {}", ctx.run_id, r.message);
    append_error_log(ctx.run_dir, "flush failed: " + r.message);
    state.error_count += 1;
    record_run_warning(ctx.run_dir, ctx.run_id, state, "error", "flush failed: " + r.message);
}

bool flush_tick_due(RunState& state, const BatchLimits& limits) {
    if (state.buffers.empty() && !state.flush.ledger.unconfirmed) return false;
    if (!state.registration.registered() || state.flush.in_flight() || state.finish.in_flight()) return false;
    return state.flush.tick_due(state.buffers.limits_reached(limits));
}

bool early_flush_due(const RunState& state, const BatchLimits& limits) {
    return state.registration.registered() && !state.flush.in_flight() && !state.finish.in_flight() &&
           state.buffers.limits_reached(limits);
}

}  // namespace velmora
