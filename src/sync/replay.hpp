#pragma once
// Bringing the ingest service up to date with a recovered run: finish a
// committed histogram replay, re-register and resend the log's rows in
// batches within the reporter's limits, repair snapshot and config, upload
// console log and diff, and stop the run with its terminal event.
//
// Every step that sends first writes what it is about to send to a state
// file, and clears state only after the service confirmed it; an abort at
// any point leaves the directory so that the next sync finishes the run.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/batcher.hpp"
#include "basics/result.hpp"
#include "sync/sync_ingest.hpp"
#include "sync_state/recovery.hpp"

namespace velmora {

boost::asio::awaitable<Status> replay_recovered_run(const std::string& run_id, SyncIngest& ingest,
                                                    RecoveredRun& recovered, const BatchLimits& limits);

// Sets `storage_key` in files/velmora-metadata.json below the run folder,
// keeping every other key.
Status record_storage_key_in_metadata(const HeldFolder& run_dir, const std::string& storage_key);

Status persist_snapshot_before_replay(const std::string& run_id, const HeldFolder& run_dir, const Json& snapshot);

}  // namespace velmora
