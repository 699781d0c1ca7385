#pragma once
// Everything one run's reporter (and the sync that replays a dead reporter's
// run) is configured with: where the socket and write-ahead log lie, where to
// upload and with which key, the six batching and timing tunables, and
// whether the run is offline.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"

namespace velmora {

// The built-in defaults of the tunables.
inline constexpr std::uint64_t kDefaultFlushIntervalSecs = 15;
inline constexpr std::uint64_t kDefaultSnapshotIntervalSecs = 5;
inline constexpr std::uint64_t kDefaultMaxBatchRows = 10000;
inline constexpr std::uint64_t kDefaultMaxBatchBytes = 1048576;
inline constexpr std::uint64_t kDefaultMaxHistogramPoints = 32;
inline constexpr std::uint64_t kDefaultMaxHistogramBytes = 524288;

// Longest run-directory socket path kept; longer ones move to the temporary
// directory (a Unix socket address holds little more than 100 bytes).
inline constexpr std::size_t kMaxSocketPathBytes = 100;

// The name of a run's log in its folder: the reporter writes it, `sync`
// replays it and sweeps what a killed compaction left beside it.
std::string run_log_name(std::string_view run_id);

// A run's resolved settings, owned by the reporter for the whole run.
struct ReporterSettings {
    std::string run_id;
    std::filesystem::path run_dir;
    std::string socket_path;
    std::filesystem::path wal_path;  // run_dir / run_log_name(run_id)
    std::string base_url;
    std::string api_key;
    std::uint64_t flush_interval_secs = kDefaultFlushIntervalSecs;        // at least 1
    std::uint64_t snapshot_interval_secs = kDefaultSnapshotIntervalSecs;  // at least 1
    std::uint64_t max_batch_rows = kDefaultMaxBatchRows;
    std::uint64_t max_batch_bytes = kDefaultMaxBatchBytes;
    std::uint64_t max_histogram_points = kDefaultMaxHistogramPoints;
    std::uint64_t max_histogram_bytes = kDefaultMaxHistogramBytes;
    bool offline = false;
};

// Resolves a run's settings from the environment, the configuration file and
// the defaults. Fails only when no API key is found for the resolved host
// (offline runs too). Creates nothing on disk.
Result<ReporterSettings> resolve_reporter_settings(const std::filesystem::path& run_dir, std::string_view run_id);

// The socket path rule alone: run_dir/reporter.sock when it is at most
// kMaxSocketPathBytes as text, else "<base>/velmora-<run_id>-XXXXXX/sock"
// (base: the first of socket_fallback_bases, for messages until the
// reporter has chosen where its folder goes when it binds).
std::string reporter_socket_path(const std::filesystem::path& run_dir, std::string_view run_id);

// Whether `socket_path` (reporter_socket_path) lies outside the run folder.
bool socket_falls_back(const std::filesystem::path& run_dir, const std::string& socket_path);

// The notice on standard error once the socket moved out of the run folder
// to `socket_path`: "velmora: socket path too long ({} bytes), falling back
// to {}\n".
std::string socket_fallback_notice(const std::filesystem::path& run_dir, const std::string& socket_path);

// A place where a fallback socket folder may go, in the order tried:
// XDG_RUNTIME_DIR when set to an absolute path, TMPDIR when set and not
// empty, then "/tmp". `source` names the variable ("" for /tmp).
struct SocketBase {
    std::string source;
    std::string path;
};
std::vector<SocketBase> socket_fallback_bases();
// Their paths alone, in the same order: where an abandoned socket folder is
// looked for.
std::vector<std::filesystem::path> socket_fallback_paths();

}  // namespace velmora
