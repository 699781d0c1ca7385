#include "sync/replay.hpp"

#include <algorithm>

#include "cloud/batch_body.hpp"
#include "cloud/point_lines.hpp"
#include "cloud/run_writes.hpp"
#include "logging/log.hpp"
#include "files/held_folder.hpp"
#include "sync/log_target.hpp"
#include "sync/repairs.hpp"
#include "sync/sync_progress.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/histogram_handover.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/replay_feed.hpp"
#include "sync_state/replay_handover.hpp"
#include "sync_state/snapshot_fields.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Sends the log's rows oldest first in batches cut by the reporter's rule.
// The cut depends only on the records and the limits, so a later attempt of
// the same replay produces the same bodies and batch ids. Each body is on
// disk in the in-flight file before it is posted, and marked confirmed there
// before anything else is, so that a replayer coming after a sync stopped
// with a batch out resends that very batch and skips what this one sent.
// The reply to the last batch is written only when more is posted before
// the log is emptied (`settle`): otherwise the log is emptied next, the
// in-flight file goes after it, and a replayer that finds the batch still
// out in between resends it, which the service drops by its id.
awaitable<Status> send_in_batches(SyncIngest& ingest, const std::string& run_id, const std::string& storage_key,
                                  std::uint32_t generation, ReplayFeed feed, const BatchLimits& limits,
                                  SyncProgress& progress, ReplayHandover& handover, bool settle) {
    BatchBodyWriter writer;
    writer.keep_rows(true);
    bool sent_any = false;
    while (true) {
        if (auto filled = feed.fill(); !filled) co_return filled;
        if (feed.empty()) break;
        auto tally = cut_batch(feed.chunks(), feed.histograms(), limits);
        auto scalar = build_scalar_rows_tsv(storage_key, feed.chunks(), tally.chunks);
        auto hist = build_histogram_rows_tsv(storage_key, feed.histograms(), tally.histograms);
        writer.write(run_id, storage_key, generation, scalar, hist, std::nullopt);
        std::string().swap(scalar);
        std::string().swap(hist);
        if (auto recorded = handover.before_post(storage_key, writer.text()); !recorded) co_return recorded;
        InflightBatch batch;
        batch.body = build_ingest_batch_body(writer, run_id, generation, std::nullopt);
        batch.storage_key = storage_key;
        batch.confirm();
        auto sent = co_await ingest.post_batch_text(writer.take_text());
        if (!sent) co_return sent;
        progress.batch_sent(tally.scalar_rows + tally.histograms);
        feed.trim(tally.chunks, tally.histograms);
        handover.confirmed(batch, {feed.scalar_records_sent(), feed.histogram_records_sent()});
        sent_any = true;
    }
    if (settle && sent_any)
        if (auto settled = handover.settle(); !settled) co_return settled;
    co_return ok_status();
}

awaitable<Status> replay_wal_rows(const std::string& run_id, SyncIngest& ingest, RecoveredRun& recovered,
                                  WalReplayed& wal, const ReplaySkips& skips, const BatchLimits& limits,
                                  PendingNote& pending_note, ReplayHandover& handover) {
    const RunPaths& paths = recovered.paths;

    // Re-registration.
    auto reply = co_await ingest.init_run(run_id, wal.init);
    if (!reply) {
        log::error(kSyncLog, "Failed to re-register run {}: {}", run_id, reply.error().display());
        co_return reply.error();
    }
    log::info(kSyncLog, "Re-registered run {}", run_id);
    const std::string storage_key = reply->storage_key;
    const std::uint32_t generation = reply->generation;
    recovered.storage_key = storage_key;

    if (auto recorded = record_storage_key_in_metadata(paths.run_dir, storage_key); !recorded) co_return recorded;

    // Early snapshot repair: only idempotent fields while rows are still to come.
    if (recovered.had_pending_snapshot) {
        bool rows_empty = wal.scalar_record_count == skips.scalar_count() &&
                          wal.histogram_record_count == skips.histogram_count();
        auto repaired = co_await repair_pending_snapshot(run_id, paths.run_dir, ingest, rows_empty);
        if (!repaired) co_return repaired.error();
        if (*repaired) pending_note.reset();
        recovered.had_pending_snapshot = false;
    }

    // Rows and the snapshot the service must end up with. The rows stay in
    // the log and are read from it a piece at a time.
    ReplayTotals totals;
    if (wal.has_values()) {
        auto counted = count_replay(paths.run_dir, paths.wal, run_id, storage_key, skips, limits);
        if (!counted) co_return counted.error();
        totals = *counted;
    }
    Json snapshot = step_fields_snapshot(run_id, wal.current_step, wal.next_implicit_step);
    snapshot = raise_step_fields(snapshot, recovered.pending_snapshot);
    Json snapshot_to_persist =
        recovered.pending_snapshot ? overlay_snapshot_fields(snapshot, recovered.pending_snapshot) : snapshot;
    const std::uint64_t scalar_lines = totals.scalar_rows;
    const std::uint64_t histogram_lines = totals.histogram_lines;
    SyncProgress progress(ProgressBar::from_environment(), scalar_lines + histogram_lines, totals.batches);

    if (auto persisted = persist_snapshot_before_replay(run_id, paths.run_dir, snapshot_to_persist);
        !persisted)
        co_return persisted;

    auto open_feed = [&](ReplayFeed::Kinds kinds) {
        return ReplayFeed::open(paths.run_dir, paths.wal, run_id, storage_key, skips, limits, kinds);
    };
    Result<PendingNote> outcome = PendingNote{};
    if (scalar_lines == 0 && histogram_lines == 0) {
        outcome = co_await persist_committed_snapshot(ingest, run_id, snapshot_to_persist, paths.run_dir, kSyncLog);
        if (!outcome) co_return outcome.error();
        if (auto t = truncate_run_wal(paths.run_dir, paths.wal); !t) co_return t;
    } else if (scalar_lines == 0 || histogram_lines == 0) {
        auto feed = open_feed(ReplayFeed::Kinds::Both);
        if (!feed) co_return feed.error();
        auto sent = co_await send_in_batches(ingest, run_id, storage_key, generation, std::move(*feed), limits,
                                             progress, handover, false);
        if (!sent) {
            log::error(kSyncLog, "Failed to flush metrics for {}: {}", run_id, sent.error().display());
            co_return sent;
        }
        std::string what = scalar_lines ? fmt::format("{} metric rows", scalar_lines)
                                        : fmt::format("{} histogram points", histogram_lines);
        log::info(kSyncLog, "Flushed {} for run {}", what, run_id);
        if (auto t = truncate_run_wal(paths.run_dir, paths.wal); !t) co_return t;
        outcome = co_await persist_committed_snapshot(ingest, run_id, snapshot_to_persist, paths.run_dir, kSyncLog);
        if (!outcome) co_return outcome.error();
    } else {
        // Histogram rows wait on disk until every scalar row has landed.
        if (auto w = write_prepared_histograms(paths, run_id, storage_key, skips, limits, snapshot_to_persist,
                                               generation);
            !w)
            co_return w;

        auto feed = open_feed(ReplayFeed::Kinds::Scalars);
        if (!feed) co_return feed.error();
        auto sent = co_await send_in_batches(ingest, run_id, storage_key, generation, std::move(*feed), limits,
                                             progress, handover, true);
        if (!sent) {
            (void)remove_state_file(paths.run_dir, kHistogramsPreparedFile);
            log::error(kSyncLog, "Failed to flush metrics for {}: {}", run_id, sent.error().display());
            co_return sent;
        }
        log::info(kSyncLog, "Flushed {} metric rows for run {}", scalar_lines, run_id);
        if (auto c = commit_histogram_replay(paths.run_dir); !c) co_return c;
        if (auto t = truncate_run_wal(paths.run_dir, paths.wal); !t) co_return t;
        if (auto repaired =
                co_await repair_pending_histograms(ingest, run_id, storage_key, paths.run_dir, limits, &progress);
            !repaired)
            co_return repaired;
    }
    if (*outcome) pending_note = *outcome;
    co_return ok_status();
}

}  // namespace

Status record_storage_key_in_metadata(const HeldFolder& run_dir, const std::string& storage_key) {
    Json metadata = read_metadata_object_or_empty(run_dir);
    metadata["storage_key"] = storage_key;
    return write_metadata_file(run_dir, metadata);
}

Status persist_snapshot_before_replay(const std::string& run_id, const HeldFolder& run_dir, const Json& snapshot) {
    if (auto w = write_json_state_file(run_dir, kPendingSnapshotFile, snapshot); !w)
        return Error::msg(fmt::format("Failed to persist pending snapshot for {} before replaying committed writes: {}",
                                      run_id, w.error().display()));
    return ok_status();
}

awaitable<Status> replay_recovered_run(const std::string& run_id, SyncIngest& ingest, RecoveredRun& recovered,
                                       const BatchLimits& limits) {
    const RunPaths& paths = recovered.paths;
    PendingNote pending_note;

    // Decided when recovery opened it, before anything empties the log.
    if (recovered.unusable_committed_replay)
        keep_committed_histograms_aside(paths.run_dir, *recovered.unusable_committed_replay, kSyncLog);

    // A prepared replay an earlier process left goes before anything is
    // sent, while the log still holds its rows, on every road below.
    if (recovered.histogram_replay == HistogramReplayState::PreparedWithWal ||
        recovered.histogram_replay == HistogramReplayState::PreparedWithoutWal) {
        const bool with_log = recovered.histogram_replay == HistogramReplayState::PreparedWithWal;
        if (auto removed = remove_prepared_histograms(paths.run_dir, with_log, run_id, kSyncLog); !removed)
            co_return removed;
        recovered.histogram_replay = HistogramReplayState::NoReplay;
    }

    ReplaySkips skips;
    auto resent = co_await resend_inflight_batches(run_id, ingest, recovered, skips, kSyncLog);
    if (!resent) co_return resent.error();
    ReplayHandover handover(paths.run_dir, std::move(*resent));

    // 1. A histogram replay that an earlier attempt committed.
    if (recovered.histogram_replay == HistogramReplayState::CommittedWithoutWal ||
        recovered.histogram_replay == HistogramReplayState::CommittedWithWal) {
        // A reporter started on the run since (offline: it registers
        // nothing) leaves the metadata the SDK rewrote without the key; the
        // rows carry the one their batch ids were keyed with.
        std::optional<std::string> key = recovered.storage_key;
        if (!key) {
            auto of_rows = committed_histograms_key(paths.run_dir);
            if (!of_rows) co_return of_rows.error();
            key = std::move(*of_rows);
        }
        if (!key)
            co_return Error::msg(
                fmt::format("Cannot repair committed histogram replay for {}: missing storage_key", run_id));
        const bool with_log = recovered.histogram_replay == HistogramReplayState::CommittedWithWal;
        auto repaired = co_await repair_pending_histograms(ingest, run_id, *key, paths.run_dir, limits, nullptr,
                                                           with_log ? &paths.wal : nullptr);
        if (!repaired) co_return repaired;
        recovered.had_pending_snapshot = false;
    }

    // 2. The write-ahead log.
    if (std::holds_alternative<WalNoInit>(recovered.wal)) {
        if (auto t = truncate_run_wal(paths.run_dir, paths.wal); !t) co_return t;
    } else if (auto* wal = std::get_if<WalReplayed>(&recovered.wal)) {
        auto replayed =
            co_await replay_wal_rows(run_id, ingest, recovered, *wal, skips, limits, pending_note, handover);
        if (!replayed) co_return replayed;
    }

    // The log is empty now: the in-flight batches have nothing left to cover.
    if (auto cleared = remove_state_file(paths.run_dir, kInflightBatchesFileName); !cleared)
        log::warn(kSyncLog, "Failed to clear in-flight batches of run {}: {}", run_id, cleared.error().display());

    // 3. A pending snapshot nothing above has dealt with.
    if (recovered.had_pending_snapshot) {
        auto repaired = co_await repair_pending_snapshot(run_id, paths.run_dir, ingest, true);
        if (!repaired) co_return repaired.error();
        if (*repaired) pending_note.reset();
        recovered.had_pending_snapshot = false;
    }

    // 4. Config.
    if (!std::holds_alternative<RunConfigMissing>(recovered.run_config)) {
        Status sent;
        const auto* from_state_file = std::get_if<RunConfigFromStateFile>(&recovered.run_config);
        if (from_state_file)
            sent = co_await ingest.post_config(run_id, from_state_file->config, from_state_file->metric_definitions);
        else
            sent = co_await ingest.post_config(run_id, std::get<RunConfigFromConfigJson>(recovered.run_config).config,
                                               std::nullopt);
        if (!sent)
            co_return Error::msg(fmt::format("Failed to repair config for {}: {}", run_id, sent.error().display()));
        if (from_state_file)
            if (auto removed = remove_state_file(paths.run_dir, kRunConfigStateFile); !removed)
                log::warn(kSyncLog, "Repaired config for run {}, but failed to clear config state: {}", run_id,
                          removed.error().display());
        log::info(kSyncLog, "Repaired config for run {}", run_id);
    }

    // 5. Console log and diff.
    bool has_log = paths.run_dir.stat(kConsoleLogFile, Open::LastLinkFollowed).ok();
    bool has_diff = paths.run_dir.stat(kGitDiffFile, Open::LastLinkFollowed).ok();
    if (has_log || has_diff) {
        if (!recovered.storage_key)
            co_return Error::msg(fmt::format("Cannot upload artifacts for {}: missing storage_key", run_id));
        if (has_log) {
            auto up = co_await ingest.upload_console_log(run_id, *recovered.storage_key, paths.run_dir, kConsoleLogFile);
            if (up)
                log::info(kSyncLog, "Uploaded console log for {}", run_id);
            else
                log::warn(kSyncLog, "Failed to upload console log for {}: {}", run_id, up.error().display());
        }
        if (has_diff) {
            auto up = co_await ingest.upload_git_diff(run_id, *recovered.storage_key, paths.run_dir, kGitDiffFile);
            if (up)
                log::info(kSyncLog, "Uploaded git diff for {}", run_id);
            else
                log::warn(kSyncLog, "Failed to upload git diff for {}: {}", run_id, up.error().display());
        }
    }

    // 6. A snapshot still pending holds the stop back.
    if (pending_note)
        co_return Error::msg(
            fmt::format("Metrics synced for {}, but snapshot repair is still pending: {}", run_id, *pending_note));

    // 7. Stop, unless the service confirmed this very stop before.
    if (recovered.stop_confirmed) {
        log::info(kSyncLog, "Run {} keeps the stop the service confirmed before", run_id);
        co_return ok_status();
    }
    auto stopped = co_await ingest.post_stop(run_id, recovered.terminal_event);
    if (!stopped)
        co_return Error::msg(fmt::format("Failed to stop run {}: {}", run_id, stopped.error().display()));
    log::info(kSyncLog, "Stopped run {} with recovered terminal event", run_id);
    // Recorded before the pending finish goes, so that no later sync takes
    // this run for a crash and stops it a second time.
    if (auto recorded = write_finish_record(paths.run_dir, recovered.terminal_event, recovered.reporter_pid);
        !recorded)
        log::warn(kSyncLog, "Stopped run {}, but failed to record the confirmed finish: {}", run_id,
                  recorded.error().display());
    if (auto removed = remove_state_file(paths.run_dir, kPendingFinishFile); !removed)
        log::warn(kSyncLog, "Stopped run {}, but failed to clear pending finish state: {}", run_id,
                  removed.error().display());
    co_return ok_status();
}

}  // namespace velmora
