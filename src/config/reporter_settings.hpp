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

#include "common/result.hpp"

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

// A run's resolved settings, owned by the reporter for the whole run.
struct ReporterSettings {
    std::string run_id;
    std::filesystem::path run_dir;
    std::string socket_path;
    std::filesystem::path wal_path;  // run_dir / "run-<run_id>.velmora"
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
// (offline runs too). May print the socket-fallback notice on standard error;
// creates nothing on disk.
Result<ReporterSettings> resolve_reporter_settings(const std::filesystem::path& run_dir, std::string_view run_id);

// The socket path rule alone: run_dir/reporter.sock when it is at most
// kMaxSocketPathBytes as text, else "<base>/velmora-<run_id>-<random>/sock"
// in a folder that does not exist yet (base: see
// socket_fallback_base). `fallback_notice` receives the notice text when the
// fallback applies.
std::string reporter_socket_path(const std::filesystem::path& run_dir, std::string_view run_id,
                                 std::string* fallback_notice);

// Where fallback socket folders go: XDG_RUNTIME_DIR when it is set to a
// private folder of this user, else TMPDIR when present, else "/tmp".
std::string socket_fallback_base();

// Creates the fallback socket's folder with mode 0700 and checks that it is
// a private folder of ours (not a link, our owner, no access for others).
// Fails when anything already exists there.
Status create_private_socket_dir(const std::filesystem::path& dir);

}  // namespace velmora
