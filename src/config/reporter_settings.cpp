/*
 * Builds the settings of one reporter run from the configuration file, the environment and
 * built-in defaults. resolve_reporter_settings loads the file, picks the host and its key, derives
 * the socket and log paths, merges the tunables, and last checks the upload address unless the run
 * is offline. The socket helpers share one rule, the text of the socket path in the run folder, so
 * choosing a path, testing for a fallback and wording the notice agree.
 */
#include "config/reporter_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "basics/text.hpp"
#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string run_dir_socket_path(const fs::path& run_dir) { return utf8_lossy((run_dir / "reporter.sock").native()); }

}  // namespace

std::vector<SocketBase> socket_fallback_bases() {
    std::vector<SocketBase> bases;
    // A relative value is skipped, since the socket's place would then depend on the working
    // directory.
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        bases.push_back({"XDG_RUNTIME_DIR", *runtime});
    // Read with getenv directly, so a value that is not valid UTF-8 still counts here, unlike with
    // env_var.
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
        bases.push_back({"TMPDIR", tmpdir});
    // Added unconditionally, so the list is never empty and reporter_socket_path can take front()
    // without a check.
    bases.push_back({"", "/tmp"});
    return bases;
}

std::vector<fs::path> socket_fallback_paths() {
    std::vector<fs::path> paths;
    for (SocketBase& base : socket_fallback_bases()) paths.emplace_back(std::move(base.path));
    return paths;
}

std::string reporter_socket_path(const fs::path& run_dir, std::string_view run_id) {
    std::string path = run_dir_socket_path(run_dir);
    // "/reporter.sock" adds 14 bytes: a run folder of 86 bytes gives 100 and stays, one of 87
    // gives 101 and falls back.
    if (path.size() <= kMaxSocketPathBytes) return path;
    // A fresh folder with a name nobody can guess: another user cannot be
    // there first to receive the SDK's frames or to stop the reporter.
    // The names stay short: a socket address holds at most 107 bytes.
    return fmt::format("{}/velmora-{}-XXXXXX/sock", socket_fallback_bases().front().path, run_id);
}

bool socket_falls_back(const fs::path& run_dir, const std::string& socket_path) {
    // Comparing text is enough because reporter_socket_path returns exactly this string when it
    // keeps the path.
    return socket_path != run_dir_socket_path(run_dir);
}

std::string run_log_name(std::string_view run_id) { return fmt::format("run-{}.velmora", run_id); }

std::string socket_fallback_notice(const fs::path& run_dir, const std::string& socket_path) {
    return fmt::format("velmora: socket path too long ({} bytes), falling back to {}\n",
                       run_dir_socket_path(run_dir).size(), socket_path);
}

namespace {

// Default, then the file's value, then a valid environment value.
std::uint64_t resolve_tunable(std::uint64_t fallback, const std::optional<std::uint64_t>& from_file,
                              const char* env_name) {
    // With a default of 15, 30 in the file and "60" in the environment, the result is 60; an
    // environment value that does not parse leaves 30.
    std::uint64_t value = from_file.value_or(fallback);
    if (auto env = env_var(env_name)) {
        if (auto parsed = parse_decimal_u64(*env)) value = *parsed;
    }
    return value;
}

}  // namespace

Result<ReporterSettings> resolve_reporter_settings(const fs::path& run_dir, std::string_view run_id) {
    auto loaded = load_file_config();
    if (!loaded) return std::move(loaded).take_error();
    const FileConfig& config = *loaded;
    const std::string host = resolve_host();
    // The key is required before the mode is looked at, which is why an offline run without one
    // fails too.
    auto api_key = api_key_for_host(host, config);
    if (!api_key) return std::move(api_key).take_error();

    ReporterSettings s;
    s.run_id = std::string(run_id);
    s.run_dir = run_dir;
    s.api_key = std::move(api_key).value();
    s.base_url = base_url_for_host(host);

    s.socket_path = reporter_socket_path(run_dir, run_id);
    s.wal_path = run_dir / run_log_name(run_id);

    // A missing table becomes one with every key absent, so the calls below need no separate case
    // for it.
    const FileReporter file = config.reporter.value_or(FileReporter{});
    s.flush_interval_secs =
        resolve_tunable(kDefaultFlushIntervalSecs, file.flush_interval_secs, "VELMORA_REPORTER_FLUSH_INTERVAL_SECS");
    s.snapshot_interval_secs = resolve_tunable(kDefaultSnapshotIntervalSecs, file.snapshot_interval_secs,
                                               "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS");
    s.max_batch_rows = resolve_tunable(kDefaultMaxBatchRows, file.max_batch_rows, "VELMORA_REPORTER_MAX_BATCH_ROWS");
    s.max_batch_bytes =
        resolve_tunable(kDefaultMaxBatchBytes, file.max_batch_bytes, "VELMORA_REPORTER_MAX_BATCH_BYTES");
    s.max_histogram_points = resolve_tunable(kDefaultMaxHistogramPoints, file.max_histogram_points,
                                             "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS");
    s.max_histogram_bytes = resolve_tunable(kDefaultMaxHistogramBytes, file.max_histogram_bytes,
                                            "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES");
    // Both intervals are periods of repeating timers; a zero period would spin.
    s.flush_interval_secs = std::max<std::uint64_t>(s.flush_interval_secs, 1);
    // Raised only after the sources are merged, so a 0 from the file or the environment also
    // becomes 1.
    s.snapshot_interval_secs = std::max<std::uint64_t>(s.snapshot_interval_secs, 1);

    s.offline = resolve_mode(config).first == "offline";
    // Offline, nothing is sent; `sync` checks the host before it sends.
    if (!s.offline)
        if (auto st = check_api_key_url("VELMORA_HOST", s.base_url); !st.ok()) return std::move(st).take_error();
    return s;
}

}  // namespace velmora
