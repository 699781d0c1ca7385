/*
 * Bounds the memory held by unsent rows by leaving later ones in the write-ahead log. spill_value
 * starts the spill once the buffers reach the cap and notes the log offset and metric names at
 * that point. trim_and_refill drops confirmed rows and lets refill_from_wal read waiting ones back
 * in log order. The spill ends when a refill reaches the end of the log.
 */
#include "reporter/wal_spill.hpp"

#include <algorithm>

#include "cloud/point_lines.hpp"
#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace {

using SkippedRuns = std::vector<WalSpill::SkippedRun>;

// Drops the runs that end before `offset`.
void drop_passed(SkippedRuns& runs, std::uint64_t offset) {
    auto passed = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.last >= offset; });
    runs.erase(runs.begin(), passed);
}

// Whether the record at `offset` is one the spill skips; runs behind it go.
bool skipped_at(SkippedRuns& runs, std::uint64_t offset) {
    drop_passed(runs, offset);
    // Needs runs in log order. With runs 100-300 and 700-700, offset 300 is skipped; offset 500
    // drops the first run and is not.
    return !runs.empty() && runs.front().first <= offset;
}

}  // namespace

bool spill_value(RunState& state, std::uint64_t log_offset, std::uint64_t cap) {
    // Once a spill is active, new values wait even if the buffers have room, or they would
    // overtake earlier rows still in the log.
    if (state.spill.active()) return true;
    if (state.buffers.bytes() < cap) return false;
    state.spill.from = log_offset;
    state.spill.names = state.metric_names;
    log::info(kReporterLog, "Buffers hold {} bytes of rows; later rows wait in the write-ahead log until the service "
              "catches up", state.buffers.bytes());
    return true;
}

void trim_and_refill(RunState& state, std::uint64_t chunk_count, std::uint64_t histogram_count, Wal* wal,
                     const std::string& run_id, std::uint64_t cap) {
    state.buffers.trim_front(chunk_count, histogram_count);
    if (wal == nullptr) return;
    if (auto read = refill_from_wal(state, *wal, run_id, cap); !read)
        log::warn(kReporterLog, "Failed to read waiting rows back from the write-ahead log: {}", read.error().display());
}

Status refill_from_wal(RunState& state, const Wal& wal, const std::string& run_id, std::uint64_t cap) {
    // Waits until the buffers are at most half full, so the log is not reopened after every small
    // trim: with a cap of 1000, at 500 bytes or fewer.
    if (!state.spill.active() || state.buffers.bytes() > cap / 2) return ok_status();
    auto reader = WalRecordReader::open(wal.folder(), wal.name(), {}, false);
    if (!reader) return reader.error();
    reader->seek(*state.spill.from);
    WalReplayFold fold(run_id, true);
    // Reading starts mid-log, so the names known at that offset stand in for the records before
    // it.
    fold.resume_after_init(state.spill.names);
    const std::string& key = state.run_key(run_id);
    std::uint64_t rows = 0;
    while (true) {
        // At the end of the log the loop goes on despite full buffers, so that the empty read
        // below can end the spill.
        if (state.buffers.bytes() >= cap && reader->offset() < reader->file_size()) break;
        const std::uint64_t offset = reader->offset();
        auto record = reader->next();
        if (!record) return record.error();
        if (!*record) {
            log::info(kReporterLog, "Read back the last rows that waited in the write-ahead log ({} rows this time)", rows);
            state.spill = WalSpill{};
            return ok_status();
        }
        auto made = fold.add(**record);
        if (auto* r = std::get_if<RecoveredScalarRecord>(&made)) {
            if (skipped_at(state.spill.skipped_scalars, offset)) continue;
            if (auto c = buffered_chunk(key, std::move(*r))) {
                rows += c->rows;
                state.buffers.push_back(std::move(*c));
            }
        } else if (auto* h = std::get_if<RecoveredHistogramRecord>(&made)) {
            if (skipped_at(state.spill.skipped_histograms, offset)) continue;
            if (auto b = buffered_histogram(key, std::move(*h))) state.buffers.push_back(std::move(*b));
        }
    }
    // Offset and names move together: the next refill resumes at the first unread record with the
    // names valid there.
    state.spill.from = reader->offset();
    state.spill.names = fold.names();
    drop_passed(state.spill.skipped_scalars, *state.spill.from);
    drop_passed(state.spill.skipped_histograms, *state.spill.from);
    return ok_status();
}

std::uint64_t spilled_log_bytes(const RunState& state, const Wal* wal) {
    if (!state.spill.active() || wal == nullptr) return 0;
    // The sizes are unsigned, so a log shorter than the offset must give 0 and not wrap around.
    return wal->size() > *state.spill.from ? wal->size() - *state.spill.from : 0;
}

bool spill_compactable(const RunState& state) {
    // Skipped runs are offsets into the log as it stands, which rebuilding it would make stale.
    return state.spill.skipped_scalars.empty() && state.spill.skipped_histograms.empty();
}

}  // namespace velmora
