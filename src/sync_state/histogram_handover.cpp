/*
 * Carries a sync's histogram rows through two file names in the run folder: prepared while they
 * are copied out of the log, committed once renamed. Writing drains a replay feed into a replay
 * writer batch by batch, and the rename alone changes the state. A reporter taking over discards a
 * prepared file first, then opens a committed one, and empties the log only when that one is its
 * run's.
 */
#include "sync_state/histogram_handover.hpp"

#include "basics/file_error.hpp"
#include "logging/log.hpp"
#include "sync_state/committed_histograms.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

Status write_prepared_histograms(const RunPaths& paths, const std::string& run_id, const std::string& storage_key,
                                 const ReplaySkips& skips, const BatchLimits& limits, const Json& snapshot,
                                 std::uint32_t generation) {
    // The feed is limited to histograms, so scalar rows never reach this file.
    auto feed = ReplayFeed::open(paths.run_dir, paths.wal, run_id, storage_key, skips, limits,
                                 ReplayFeed::Kinds::Histograms);
    if (!feed) return feed.error();
    auto out = HistogramReplayWriter::open(paths.run_dir, kHistogramsPreparedFile, run_id);
    if (!out) return out.error();
    while (true) {
        if (auto filled = feed->fill(); !filled) return filled;
        if (feed->empty()) break;
        auto lines = build_histogram_rows_tsv(storage_key, feed->histograms(), feed->histograms().size());
        if (auto written = out->append_lines(lines); !written) return written;
        // Trimmed only after the append succeeded; the 0 is for the scalar rows, of which this
        // feed has none. An error anywhere in the loop returns before finish(), so a partly
        // written replay never takes the prepared name.
        feed->trim(0, feed->histograms().size());
    }
    return out->finish(snapshot, generation, limits);
}

Status commit_histogram_replay(const HeldFolder& run_dir) {
    if (Status renamed = run_dir.rename(kHistogramsPreparedFile, kHistogramsCommittedFile); !renamed)
        return file_error(renamed.error(), "rename", (run_dir / kHistogramsPreparedFile).string());
    return ok_status();
}

// `log_has_records` chooses only the message: the file is removed either way, and a failed removal
// returns before anything is logged.
Status remove_prepared_histograms(const HeldFolder& run_dir, bool log_has_records, const std::string& run_id,
                                  const char* log_target) {
    if (!run_dir.stat(kHistogramsPreparedFile)) return ok_status();
    if (auto removed = remove_state_file(run_dir, kHistogramsPreparedFile); !removed) return removed;
    if (log_has_records)
        log::info(log_target, "Removed the histogram replay a sync of run {} had prepared; its rows are sent "
                              "from the write-ahead log",
                  run_id);
    else
        log::warn(log_target, "Removed {}, the histogram replay an earlier sync of run {} had prepared beside an "
                              "emptied write-ahead log: its rows were sent",
                  (run_dir / kHistogramsPreparedFile).string(), run_id);
    return ok_status();
}

Result<bool> set_up_histogram_takeover(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                       const std::string& run_id, const char* log_target) {
    auto log = run_dir.stat(wal_name);
    // A log that is missing or 0 bytes long counts as one without records.
    if (auto removed = remove_prepared_histograms(run_dir, log && log->st_size > 0, run_id, log_target); !removed)
        return removed.error();
    auto committed = open_committed_histograms(run_dir, run_id, log_target);
    if (!committed) return committed.error();
    // Returning here leaves the log untouched, since no committed file holds its rows.
    if (!*committed) return false;
    if (auto emptied = empty_log_behind_committed_histograms(run_dir, wal_name, **committed); !emptied)
        return emptied.error();
    return true;
}

}  // namespace velmora
