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
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "sync/sync_ingest.hpp"
#include "sync/sync_progress.hpp"
#include "sync_state/committed_histograms.hpp"

namespace velmora {

// The state files below are those of the run folder held open
// (state_files.hpp).

// Completes `.velmora-pending-histograms-committed.json` of run `run_id`
// as every replayer does (complete_committed_histograms), emptying the log
// `log_to_empty` when given, and then clears the pending snapshot the
// replay's snapshot carried. Each batch that lands moves `progress`.
boost::asio::awaitable<Status> repair_pending_histograms(
    SyncIngest& ingest, const std::string& run_id, const std::string& storage_key, const HeldFolder& run_dir,
    const BatchLimits& limits, SyncProgress* progress = nullptr,
    const std::filesystem::path* log_to_empty = nullptr);

// Sends the pending snapshot file whole (and removes it) or only its
// idempotent fields (and keeps it). True when something was sent.
boost::asio::awaitable<Result<bool>> repair_pending_snapshot(const std::string& run_id, const HeldFolder& run_dir,
                                                             SyncIngest& ingest, bool send_whole);

// Takes the write permission of group and others from `logs/` and the two
// logs in it, `debug.log` and `errors.log`, where an older release left
// them so: as the log and the state files are when they are read, since a
// line someone else appended would read as velmora's own. Nothing is
// made; what cannot be set back is warned of, as there, and a log of a
// second name is left as it is, with a warning.
void keep_others_from_writing_run_logs(const HeldFolder& run_dir);

}  // namespace velmora
