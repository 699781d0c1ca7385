#pragma once
// `import wandb`: from the parsed options to the hand-over to the import
// driver. The steps that do not depend on the folder's runs are here as
// functions of their own, so each is tested alone.

#include <utility>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "basics/result.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/import_wandb_args.hpp"
#include "import_wandb/run_metadata.hpp"
#include "import_wandb/scanner.hpp"

namespace velmora {

// How an import that did not fail ended. A Ctrl-C that left runs not
// imported is told apart, so that the command's status can say so.
enum class ImportWandbEnd { Done, Cancelled };

// The shell's status for an interrupt.
inline constexpr int kImportCancelledStatus = 130;

// The handler the dispatch awaits (logging already installed).
boost::asio::awaitable<Result<ImportWandbEnd>> import_wandb_command(ImportWandbArgs args);

// "2025-01-15" (midnight UTC) or a span back from `now`: digits then d/day/
// days, w/week/weeks, mo/month/months, y/year/years, any letter case.
// Milliseconds since the Unix epoch.
Result<std::int64_t> parse_import_started_after(std::string_view text,
                                                std::chrono::system_clock::time_point now);
Result<std::int64_t> parse_import_started_after(std::string_view text);

// count indices, the i-th trunc((first + i) * step); negatives give 0 and
// values past the largest index saturate.
std::vector<std::size_t> sample_run_indices(double step, std::size_t first, std::size_t count);

// The date filters; a run whose time is missing or unreadable stays.
// Legacy runs by "startedAt" of their metadata.json, before loading:
void retain_runs_created_after_legacy(std::vector<WandbRunDir>& runs, std::int64_t cutoff);
// Manifest runs by "createdAt" of their run document, after loading:
void retain_runs_created_after(std::vector<WandbImportRun>& runs, std::int64_t cutoff);

struct ImportTarget {
    std::string base_url;
    std::string api_key;
};

// --host or the configured host; --api-key, else VELMORA_API_KEY (empty
// included), else the key stored for the host.
Result<ImportTarget> resolve_import_target(const std::optional<std::string>& host,
                                           const std::optional<std::string>& api_key);

struct ImportOrg {
    std::string name;
    std::string id;
};

// POSTs {} to /ingest/verify-key. A reply whose `ok` is not true is a
// rejected key, like the login's check, so no import runs under it.
boost::asio::awaitable<Result<ImportOrg>> verify_import_api_key(const IngestClient& client);

// Reads the reply of the key check.
Result<ImportOrg> decode_import_verify_reply(std::string_view body);

// --direct: configuration, client, probe and environment guard; each line
// of progress goes to `say`.
boost::asio::awaitable<Result<std::shared_ptr<ClickHouseClient>>> prepare_direct_import(
    std::string base_url, std::uint64_t concurrency, std::string org_id,
    std::function<void(std::string_view)> say);

}  // namespace velmora
