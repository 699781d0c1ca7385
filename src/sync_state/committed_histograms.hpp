#pragma once
// Completing the histogram replay a sync committed: the histogram rows of
// `.velmora-pending-histograms-committed.json`, whose scalar rows landed
// before the commit, and the snapshot that goes with them. Whoever takes
// the run up next completes it, a later sync or a reporter of the run,
// through complete_committed_histograms, in one order: the rows, then the
// snapshot, then the file retired. A file that is not this run's replay is
// kept aside where it is first opened, before anything empties the log,
// and the run goes on as without one: it never blocks a run.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/replay_ingest.hpp"

namespace velmora {

// A pending note: the error of a snapshot upload that failed after the
// metrics landed; the snapshot is on disk and the run must not be stopped.
using PendingNote = std::optional<std::string>;

// Empties the write-ahead log `wal_name` of the run folder held open in
// place (creating it when missing).
Status truncate_run_wal(const HeldFolder& run_dir, const std::filesystem::path& wal_name);

// The committed replay as its first taker opens it, before anything
// empties the log: none when there is none, or when it is not run
// `run_id`'s replay (open_replay_of_run), which then goes aside
// (keep_committed_histograms_aside). Only an error of the system reading
// it fails.
Result<std::optional<HistogramReplayLines>> open_committed_histograms(const HeldFolder& run_dir,
                                                                      const std::string& run_id,
                                                                      const char* log_target);

// Moves a committed replay that is not the run's aside, as
// `<file>.unreadable-<ms>`, for a person to look at, with a warning to
// `log_target` that names both paths and `cause`: its histograms may be
// missing or sent again.
void keep_committed_histograms_aside(const HeldFolder& run_dir, const Error& cause, const char* log_target);

// The storage key the committed rows were written with (the first column
// of their first line), which keys their batch ids whatever the metadata
// holds by now (the SDK rewrites it on a start); none when the file is
// missing or holds no rows.
Result<std::optional<std::string>> committed_histograms_key(const HeldFolder& run_dir);

// Who completes a committed replay, and how.
struct CommittedReplayTaker {
    std::string run_id;
    // The key of the rows' batch ids.
    std::string storage_key;
    // The taker's own: only a file that records none (an earlier release
    // wrote it) is cut with them.
    BatchLimits limits;
    // The log, when it still holds the rows the replay sends (the scalar
    // ones landed before the commit, the histogram ones now): emptied as
    // the file is retired, unless the file records that it was already.
    const std::filesystem::path* log_to_empty = nullptr;
    const char* log_target = "";
    // Called with the rows of each batch that lands.
    std::function<void(std::uint64_t)> on_batch;
};

// The snapshot a completed replay sent with its rows: the replay's,
// overlaid with the pending snapshot on disk.
struct CommittedSnapshot {
    std::string run_id;
    Json snapshot;
};

// Completes the committed replay: sends its rows in batches within the
// histogram limits it was committed with (cut the same way on every
// attempt, so their batch ids repeat), then the snapshot that goes with
// them, then retires the file: the log emptied first (a replayer stopped
// in between finds the file again and resends the same batches, never the
// log's rows), then the file removed. A step that fails ends it there, the
// file kept: whoever comes next sends the same batches again, which the
// service drops by their ids, and the snapshot. None when the file is
// missing.
boost::asio::awaitable<Result<std::optional<CommittedSnapshot>>> complete_committed_histograms(
    ReplayIngest& ingest, const HeldFolder& run_dir, const CommittedReplayTaker& taker);

// What a reporter that takes a committed replay over does before it
// appends to the log `wal_name`: the cut of the log that completing the
// replay implies (all its rows are sent or in the file), recorded in the
// file, so that whoever completes the replay later empties nothing logged
// behind it. The in-flight batches go with the rows they pointed at.
// Nothing is done when the file records the cut already.
Status empty_log_behind_committed_histograms(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                             HistogramReplayLines& replay);

// Posts `snapshot`; on success clears the pending snapshot file, on failure
// keeps the merged snapshot there and returns the failure as a note.
boost::asio::awaitable<Result<PendingNote>> persist_committed_snapshot(ReplayIngest& ingest, const std::string& run_id,
                                                                       const Json& snapshot, const HeldFolder& run_dir,
                                                                       const char* log_target);

}  // namespace velmora
