#pragma once
// Syncing one run directory: decide whether the run needs it (not synced
// yet, reporter gone, stop not already confirmed), recover it from disk,
// replay it to the ingest service and mark it synced.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "sync/sync_ingest.hpp"
#include "sync_state/socket_folder.hpp"

namespace velmora {

struct ReporterSettings;

// How one run directory was handled, for the summary of `sync --all`.
enum class SyncOutcome {
    Synced,           // recovered, replayed, stopped and marked
    AlreadySynced,    // marked by an earlier sync
    ReporterAlive,    // its reporter still owns the directory
    Busy,             // another sync holds the directory
    FinishedCleanly,  // its stop was already confirmed: marked, nothing sent
};

bool is_skip(SyncOutcome outcome);

// Builds the ingest requests of one run from its settings.
using SyncIngestFactory = std::function<std::unique_ptr<SyncIngest>(const ReporterSettings&)>;

// The real ingest client (base URL and API key of the settings).
std::unique_ptr<SyncIngest> make_sync_ingest_client(const ReporterSettings& settings);

// The run folder a person names: opened following links.
boost::asio::awaitable<Result<SyncOutcome>> sync_run_dir(const std::filesystem::path& run_dir,
                                                         const SyncIngestFactory& make_ingest);
// A run folder already held (one a scan found holding its metadata);
// everything of the run is reached from it. `socket_bases`: where the
// socket folders its reporter may have left are looked for (those of
// socket_fallback_paths, listed once for every run a scan syncs).
boost::asio::awaitable<Result<SyncOutcome>> sync_run_dir(const HeldFolder& run, const SyncIngestFactory& make_ingest,
                                                         SocketBases& socket_bases);

// Sets `sync_completed_at_ms` (now) in the metadata object and writes it
// (files/velmora-metadata.json below the run folder).
Status mark_run_synced(const HeldFolder& run_dir, Json& metadata);

// The metadata's `reporter_pid`: a JSON integer's low 32 bits as a signed
// pid; any other type is none.
std::optional<std::int32_t> metadata_reporter_pid(const Json& metadata);

}  // namespace velmora
