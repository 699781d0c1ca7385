#include "sync/repairs.hpp"

#include "common/log.hpp"
#include "sync/log_target.hpp"
#include "sync/snapshot_fields.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {
}

awaitable<Result<PendingNote>> persist_committed_snapshot(SyncIngest& ingest, const std::string& run_id,
                                                          const Json& snapshot, const HeldFolder& run_dir) {
    Json fallback;
    auto existing = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!existing) {
        log::warn(kSyncLog, "Failed to load existing pending snapshot for {} while persisting committed writes: {}",
                  run_id, existing.error().display());
        fallback = snapshot;
    } else {
        fallback = overlay_snapshot_fields(snapshot, *existing);
    }

    auto sent = co_await ingest.post_snapshot(snapshot);
    if (sent) {
        if (auto removed = remove_state_file(run_dir, kPendingSnapshotFile); !removed)
            log::warn(kSyncLog, "Snapshot synced for {}, but failed to clear pending snapshot state: {}", run_id,
                      removed.error().display());
        co_return PendingNote{};
    }

    std::string cause = sent.error().display();
    log::warn(kSyncLog, "Metrics landed for {}, but snapshot repair is still pending: {}", run_id, cause);
    if (auto written = write_json_state_file(run_dir, kPendingSnapshotFile, fallback); !written)
        co_return Error::msg(fmt::format("Metrics synced for {}, but snapshot repair could not be persisted: {} "
                                         "(original error: {})",
                                         run_id, written.error().display(), cause));
    co_return PendingNote{cause};
}

awaitable<Result<PendingNote>> repair_pending_histograms(SyncIngest& ingest, const std::string& storage_key,
                                                         const HeldFolder& run_dir, const BatchLimits& limits,
                                                         SyncProgress* progress) {
    auto read = HistogramReplayLines::open(run_dir, kHistogramsCommittedFile);
    if (!read) co_return read.error();
    if (!*read) co_return PendingNote{};
    HistogramReplayLines& replay = **read;

    // The lines are read a batch at a time and cut by the reporter's rule
    // (histogram_fits, as cut_batch applies it): the same bodies, so the
    // same batch ids, on every attempt.
    std::string body;
    BatchTally tally;
    auto send = [&]() -> awaitable<Status> {
        auto sent = co_await ingest.post_batch(replay.run_id(), storage_key, replay.generation(), "", body);
        if (!sent)
            co_return Error::msg(fmt::format("Failed to repair pending histograms for {}: {}", replay.run_id(),
                                             sent.error().display()));
        if (progress != nullptr) progress->batch_sent(tally.histograms);
        body.clear();
        tally = BatchTally{};
        co_return ok_status();
    };
    while (true) {
        auto line = replay.next_line();
        if (!line) co_return line.error();
        if (!*line) break;
        const std::uint64_t bytes = (*line)->size();
        if (!histogram_fits(tally, bytes, limits) && tally.histograms > 0)
            if (auto sent = co_await send(); !sent) co_return sent.error();
        // A line over the limits on its own goes alone.
        const bool alone = !histogram_fits(tally, bytes, limits);
        body.append(**line);
        tally.histograms += 1;
        tally.histogram_bytes += bytes;
        if (alone)
            if (auto sent = co_await send(); !sent) co_return sent.error();
    }
    if (tally.histograms > 0)
        if (auto sent = co_await send(); !sent) co_return sent.error();
    log::info(kSyncLog, "Repaired {} pending histogram rows for run {}", replay.line_count(), replay.run_id());

    Json merged;
    auto existing = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!existing) {
        log::warn(kSyncLog, "Failed to load existing pending snapshot for {} while repairing histograms: {}",
                  replay.run_id(), existing.error().display());
        merged = replay.snapshot();
    } else {
        merged = overlay_snapshot_fields(replay.snapshot(), *existing);
    }

    const std::string run_id = replay.run_id();
    if (auto removed = remove_state_file(run_dir, kHistogramsCommittedFile); !removed) co_return removed.error();
    co_return co_await persist_committed_snapshot(ingest, run_id, merged, run_dir);
}

awaitable<Result<bool>> repair_pending_snapshot(const std::string& run_id, const HeldFolder& run_dir,
                                                SyncIngest& ingest, bool send_whole) {
    auto read = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!read) co_return read.error();
    if (!*read) co_return false;
    const Json& snapshot = **read;

    if (send_whole) {
        auto sent = co_await ingest.post_snapshot(snapshot);
        if (!sent)
            co_return Error::msg(
                fmt::format("Failed to repair pending snapshot for {}: {}", run_id, sent.error().display()));
        if (auto removed = remove_state_file(run_dir, kPendingSnapshotFile); !removed)
            log::warn(kSyncLog, "Repaired pending snapshot for run {}, but failed to clear pending state: {}", run_id,
                      removed.error().display());
        log::info(kSyncLog, "Repaired pending snapshot for run {}", run_id);
        co_return true;
    }

    auto sent = co_await ingest.post_snapshot(idempotent_snapshot_fields(snapshot));
    if (!sent)
        co_return Error::msg(
            fmt::format("Failed to repair pending snapshot for {}: {}", run_id, sent.error().display()));
    log::info(kSyncLog,
              "Updated idempotent snapshot fields for run {}; pending snapshot retained on disk for later batch "
              "recovery",
              run_id);
    co_return true;
}

}  // namespace velmora
