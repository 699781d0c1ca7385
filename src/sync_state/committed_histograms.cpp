#include "sync_state/committed_histograms.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "cloud/batch_body.hpp"
#include "cloud/stop_event.hpp"
#include "logging/log.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/snapshot_fields.hpp"
#include "sync_state/state_files.hpp"
#include "wal/aside_file_write.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

Status truncate_run_wal(const HeldFolder& run_dir, const fs::path& wal_name) {
    const fs::path wal_path = run_dir / wal_name;
    auto opened = run_dir.open_file(wal_name, Open::Write | Open::Append | Open::Create | Open::RegularOnly |
                                                     Open::OwnerWritesOnly | Open::ActedOn);
    if (!opened)
        return Error::msg(fmt::format("Failed to reopen WAL {}: {}", wal_path.string(), opened.error().display()));
    const int fd = opened->fd();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)
        return Error::msg(fmt::format("Failed to truncate WAL {}: {}", wal_path.string(), Error::last_os().display()));
    return ok_status();
}

Result<std::optional<std::string>> committed_histograms_key(const HeldFolder& run_dir) {
    auto lines = HistogramReplayLines::open(run_dir, kHistogramsCommittedFile);
    if (!lines) return lines.error();
    if (!*lines) return std::optional<std::string>();
    auto first = (*lines)->next_line();
    if (!first) return first.error();
    if (!*first) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*first)->substr(0, (*first)->find('\t'))));
}

Result<std::optional<HistogramReplayLines>> open_committed_histograms(const HeldFolder& run_dir,
                                                                      const std::string& run_id,
                                                                      const char* log_target) {
    auto opened = open_replay_of_run(run_dir, kHistogramsCommittedFile, run_id);
    if (!opened) return opened.error();
    if (opened->damage) keep_committed_histograms_aside(run_dir, *opened->damage, log_target);
    return std::move(opened->lines);
}

void keep_committed_histograms_aside(const HeldFolder& run_dir, const Error& cause, const char* log_target) {
    auto aside = move_aside(run_dir, kHistogramsCommittedFile,
                            unreadable_log_aside_name(kHistogramsCommittedFile, unix_now_ms()));
    log::warn(log_target,
              "Could not take up the committed histogram replay {}: {}; {}; its histograms may be missing or sent "
              "again, and the run goes on without it",
              (run_dir / kHistogramsCommittedFile).string(), cause.display(),
              aside ? kept_aside_because(run_dir / *aside, "it could not be read")
                    : fmt::format("it could not be moved aside: {}", aside.error().display()));
}

Status empty_log_behind_committed_histograms(const HeldFolder& run_dir, const fs::path& wal_name,
                                             HistogramReplayLines& replay) {
    if (replay.wal_truncated()) return ok_status();
    // The log first, then what pointed into it, and the record of the cut
    // last: stopped before that, the next taker empties an empty log again.
    if (auto t = truncate_run_wal(run_dir, wal_name); !t) return t;
    if (auto removed = remove_state_file(run_dir, kInflightBatchesFileName); !removed) return removed;
    auto out = HistogramReplayWriter::open(run_dir, kHistogramsCommittedFile, replay.run_id());
    if (!out) return out.error();
    while (true) {
        auto line = replay.next_line();
        if (!line) return line.error();
        if (!*line) break;
        if (auto written = out->append_lines(**line); !written) return written;
    }
    return out->finish(replay.snapshot(), replay.generation(), replay.batch_limits(), true);
}

awaitable<Result<PendingNote>> persist_committed_snapshot(ReplayIngest& ingest, const std::string& run_id,
                                                          const Json& snapshot, const HeldFolder& run_dir,
                                                          const char* log_target) {
    Json fallback;
    auto existing = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!existing) {
        log::warn(log_target, "Failed to load existing pending snapshot for {} while persisting committed writes: {}",
                  run_id, existing.error().display());
        fallback = snapshot;
    } else {
        fallback = overlay_snapshot_fields(snapshot, *existing);
    }

    auto sent = co_await ingest.post_snapshot(snapshot);
    if (sent) {
        if (auto removed = remove_state_file(run_dir, kPendingSnapshotFile); !removed)
            log::warn(log_target, "Snapshot synced for {}, but failed to clear pending snapshot state: {}", run_id,
                      removed.error().display());
        co_return PendingNote{};
    }

    std::string cause = sent.error().display();
    log::warn(log_target, "Metrics landed for {}, but snapshot repair is still pending: {}", run_id, cause);
    if (auto written = write_json_state_file(run_dir, kPendingSnapshotFile, fallback); !written)
        co_return Error::msg(fmt::format("Metrics synced for {}, but snapshot repair could not be persisted: {} "
                                         "(original error: {})",
                                         run_id, written.error().display(), cause));
    co_return PendingNote{cause};
}

namespace {

// The committed rows of `replay`, read a batch at a time and cut by the
// reporter's rule (histogram_fits, as cut_batch applies it) with the limits
// the replay was committed with: the same bodies, so the same batch ids, on
// every attempt, whoever makes it.
awaitable<Status> post_committed_lines(ReplayIngest& ingest, const std::string& storage_key,
                                       HistogramReplayLines& replay, const BatchLimits& own_limits,
                                       const char* log_target, const std::function<void(std::uint64_t)>& on_batch) {
    const BatchLimits limits = replay_cut_limits(replay.batch_limits(), own_limits);
    if (replay.batch_limits_unreadable())
        log::warn(log_target,
                  "The batch limits recorded in {} are not four unsigned numbers; its histogram rows are cut with "
                  "the default limits ({} histograms, {} bytes a batch), as every process cuts them",
                  replay.path().string(), limits.max_histogram_points, limits.max_histogram_bytes);
    std::string rows;
    BatchTally tally;
    BatchBodyWriter writer;
    auto send = [&]() -> awaitable<Status> {
        writer.write(replay.run_id(), storage_key, replay.generation(), std::string_view(), rows, std::nullopt);
        auto sent = co_await ingest.post_batch_text(writer.take_text());
        if (!sent)
            co_return Error::msg(fmt::format("Failed to repair pending histograms for {}: {}", replay.run_id(),
                                             sent.error().display()));
        if (on_batch) on_batch(tally.histograms);
        rows.clear();
        tally = BatchTally{};
        co_return ok_status();
    };
    while (true) {
        auto line = replay.next_line();
        if (!line) co_return line.error();
        if (!*line) break;
        const std::uint64_t bytes = (*line)->size();
        if (!histogram_fits(tally, bytes, limits) && tally.histograms > 0)
            if (auto sent = co_await send(); !sent) co_return sent;
        // A line over the limits on its own goes alone.
        const bool alone = !histogram_fits(tally, bytes, limits);
        rows.append(**line);
        tally.histograms += 1;
        tally.histogram_bytes += bytes;
        if (alone)
            if (auto sent = co_await send(); !sent) co_return sent;
    }
    if (tally.histograms > 0)
        if (auto sent = co_await send(); !sent) co_return sent;
    log::info(log_target, "Repaired {} pending histogram rows for run {}", replay.line_count(), replay.run_id());
    co_return ok_status();
}

// The replay's snapshot overlaid with the pending snapshot on disk: what
// is sent once its rows landed.
Json snapshot_with_pending(const HistogramReplayLines& replay, const HeldFolder& run_dir, const char* log_target) {
    auto existing = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (existing) return overlay_snapshot_fields(replay.snapshot(), *existing);
    log::warn(log_target, "Failed to load existing pending snapshot for {} while repairing histograms: {}",
              replay.run_id(), existing.error().display());
    return replay.snapshot();
}

}  // namespace

awaitable<Result<std::optional<CommittedSnapshot>>> complete_committed_histograms(ReplayIngest& ingest,
                                                                                  const HeldFolder& run_dir,
                                                                                  const CommittedReplayTaker& taker) {
    auto read = open_replay_of_run(run_dir, kHistogramsCommittedFile, taker.run_id);
    if (!read) co_return read.error();
    // Judged by whoever took the run up first: damage now is not set aside.
    if (read->damage) co_return std::move(*read->damage);
    if (!read->lines) co_return std::optional<CommittedSnapshot>();
    HistogramReplayLines& replay = *read->lines;
    if (auto posted = co_await post_committed_lines(ingest, taker.storage_key, replay, taker.limits,
                                                    taker.log_target, taker.on_batch);
        !posted)
        co_return posted.error();
    CommittedSnapshot out{replay.run_id(), snapshot_with_pending(replay, run_dir, taker.log_target)};
    if (auto sent = co_await ingest.post_snapshot(out.snapshot); !sent)
        co_return Error::msg(fmt::format("Metrics synced for {}, but snapshot repair is still pending: {}",
                                         out.run_id, sent.error().display()));
    if (taker.log_to_empty != nullptr && !replay.wal_truncated())
        if (auto t = truncate_run_wal(run_dir, *taker.log_to_empty); !t) co_return t.error();
    if (auto removed = remove_state_file(run_dir, kHistogramsCommittedFile); !removed) co_return removed.error();
    co_return std::optional<CommittedSnapshot>(std::move(out));
}

}  // namespace velmora
