#pragma once
// Finishing the snapshot and histogram writes that a dead run (or an earlier
// sync) left unconfirmed on disk. Each repair sends, then clears its state
// file only after the service confirmed it, so a later sync can always
// start again from what is left.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/batcher.hpp"
#include "common/held_folder.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"
#include "sync/sync_ingest.hpp"
#include "sync/sync_progress.hpp"

namespace velmora {

// A pending note: the error of a snapshot upload that failed after the
// metrics landed; the snapshot is on disk and the run must not be stopped.
using PendingNote = std::optional<std::string>;

// The state files below are those of the run folder held open
// (state_files.hpp).

// Sends the histogram rows of `.velmora-pending-histograms-committed.json`
// (in batches within the histogram limits, cut the same way on every
// attempt so their batch ids repeat), removes the file, then sends the
// snapshot that goes with them. Each batch that lands moves `progress`.
boost::asio::awaitable<Result<PendingNote>> repair_pending_histograms(
    SyncIngest& ingest, const std::string& storage_key, const HeldFolder& run_dir, const BatchLimits& limits,
    SyncProgress* progress = nullptr);

// Posts `snapshot`; on success clears the pending snapshot file, on failure
// keeps the merged snapshot there and returns the failure as a note.
boost::asio::awaitable<Result<PendingNote>> persist_committed_snapshot(SyncIngest& ingest, const std::string& run_id,
                                                                       const Json& snapshot, const HeldFolder& run_dir);

// Sends the pending snapshot file whole (and removes it) or only its
// idempotent fields (and keeps it). True when something was sent.
boost::asio::awaitable<Result<bool>> repair_pending_snapshot(const std::string& run_id, const HeldFolder& run_dir,
                                                             SyncIngest& ingest, bool send_whole);

}  // namespace velmora
