#pragma once
// Completing the histogram replay a sync committed: the histogram rows of
// `.velmora-pending-histograms-committed.json`, whose scalar rows landed
// before the commit, and the snapshot that goes with them. Whoever takes
// the run up next completes it the same way, a later sync or a reporter of
// the run, before anything else reads the log or appends to it.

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

namespace velmora {

// The requests with which a replayer of a run's leftovers (sync, or a
// reporter taking the run over) completes them.
class ReplayIngest {
public:
    virtual ~ReplayIngest() = default;
    // One /ingest/batch body exactly as it was kept on disk.
    virtual boost::asio::awaitable<Status> post_batch_body(const Json& body) = 0;
    // One /ingest/batch body already written as compact JSON text, posted
    // as it stands.
    virtual boost::asio::awaitable<Status> post_batch_text(std::string body_text) = 0;
    // /ingest/snapshot with the snapshot itself as the body.
    virtual boost::asio::awaitable<Status> post_snapshot(const Json& snapshot) = 0;
};

// A pending note: the error of a snapshot upload that failed after the
// metrics landed; the snapshot is on disk and the run must not be stopped.
using PendingNote = std::optional<std::string>;

// Empties the write-ahead log `wal_name` of the run folder held open in
// place (creating it when missing).
Status truncate_run_wal(const HeldFolder& run_dir, const std::filesystem::path& wal_name);

// The storage key the committed rows were written with (the first column
// of their first line), which keys their batch ids whatever the metadata
// holds by now (the SDK rewrites it on a start); none when the file is
// missing or holds no rows.
Result<std::optional<std::string>> committed_histograms_key(const HeldFolder& run_dir);

// Sends the committed rows (in batches within the histogram limits, cut the
// same way on every attempt, so their batch ids repeat), then empties the
// log `log_to_empty` when one is given (the rows it holds are those the
// replay sent: the scalar ones before the commit, the histogram ones now)
// unless the file records that it was emptied already (the rows it holds
// were logged behind the replay), then removes the file, and then sends the
// snapshot. Until the file is
// gone, whoever comes next sends the same batches again; once it is, the
// log no longer holds their rows. Each batch that lands calls `on_batch`
// with its rows. Nothing is done when the file is missing. Messages go to
// `log_target`. The steps one by one: post_committed_histograms,
// retire_committed_histograms, persist_committed_snapshot.
boost::asio::awaitable<Result<PendingNote>> complete_committed_histograms(
    ReplayIngest& ingest, const std::string& storage_key, const HeldFolder& run_dir,
    const std::filesystem::path* log_to_empty, const BatchLimits& limits, const char* log_target,
    std::function<void(std::uint64_t)> on_batch = {});

// Sends the committed rows as complete_committed_histograms does, and
// nothing else: the file stays until retire_committed_histograms. Nothing
// is sent when the file is missing.
boost::asio::awaitable<Status> post_committed_histograms(ReplayIngest& ingest, const std::string& storage_key,
                                                         const HeldFolder& run_dir, const BatchLimits& limits,
                                                         const char* log_target,
                                                         std::function<void(std::uint64_t)> on_batch = {});

// Sends the snapshot that goes with the committed rows (overlaid with the
// pending snapshot on disk, as retire_committed_histograms gives it) and
// touches no file: for a taker that retires the replay later, elsewhere.
// Nothing is sent when the file is missing.
boost::asio::awaitable<Status> post_committed_snapshot(ReplayIngest& ingest, const HeldFolder& run_dir,
                                                       const char* log_target);

// The snapshot a landed replay leaves to send: the replay's, overlaid with
// the pending snapshot on disk.
struct CommittedSnapshot {
    std::string run_id;
    Json snapshot;
};

// Once the committed rows landed: empties `log_to_empty` as
// complete_committed_histograms does, removes the file, and gives the
// snapshot still to be sent. None when the file is missing.
Result<std::optional<CommittedSnapshot>> retire_committed_histograms(const HeldFolder& run_dir,
                                                                    const std::filesystem::path* log_to_empty,
                                                                    const char* log_target);

// What a reporter that cannot send does with a committed replay before it
// appends to the log `wal_name`: the cut of the log that completing the
// replay implies (all its rows are sent or in the file), recorded in the
// file, so that whoever completes the replay later empties nothing logged
// behind it. The in-flight batches go with the rows they pointed at.
// Nothing is done when the file is missing or records the cut already.
Status empty_log_behind_committed_histograms(const HeldFolder& run_dir, const std::filesystem::path& wal_name);

// Posts `snapshot`; on success clears the pending snapshot file, on failure
// keeps the merged snapshot there and returns the failure as a note.
boost::asio::awaitable<Result<PendingNote>> persist_committed_snapshot(ReplayIngest& ingest, const std::string& run_id,
                                                                       const Json& snapshot, const HeldFolder& run_dir,
                                                                       const char* log_target);

}  // namespace velmora
