#include "config/reporter_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A folder only `uid` can use: a real directory (not a link), theirs, with
// no access for group or others.
bool is_private_dir(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes) {
        std::random_device device;
        for (std::size_t i = got; i < bytes; ++i) raw[i] = static_cast<char>(device());
    }
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace

std::string socket_fallback_base() {
    // The per-user runtime folder is private by definition; it is used only
    // when it really is.
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
        struct stat st {};
        if (::lstat(runtime->c_str(), &st) == 0 && is_private_dir(st, ::geteuid())) return *runtime;
    }
    // TMPDIR is taken whatever its value, as long as it is present.
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr ? utf8_lossy(tmpdir) : std::string("/tmp");
}

Status create_private_socket_dir(const fs::path& dir) {
    // mkdir, not "create if missing": a folder that is already there may
    // have been made by someone else to catch the socket.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        return Error::last_os().context(fmt::format("Failed to create socket folder {}", dir.string()));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return Error::last_os().context(fmt::format("Failed to check socket folder {}", dir.string()));
    }
    if (!is_private_dir(st, ::geteuid())) {
        return Error::msg(fmt::format("Socket folder {} is not a private folder of this user", dir.string()));
    }
    return ok_status();
}

std::string reporter_socket_path(const fs::path& run_dir, std::string_view run_id, std::string* fallback_notice) {
    std::string path = utf8_lossy((run_dir / "reporter.sock").native());
    if (path.size() <= kMaxSocketPathBytes) return path;
    // A fresh folder with a name nobody can guess: another user cannot be
    // there first to receive the SDK's frames or to stop the reporter.
    // The names stay short: a socket address holds at most 107 bytes.
    std::string fallback = fmt::format("{}/velmora-{}-{}/sock", socket_fallback_base(), run_id, random_hex(4));
    if (fallback_notice != nullptr) {
        *fallback_notice = fmt::format("velmora: socket path too long ({} bytes), falling back to {}\n",
                                       path.size(), fallback);
    }
    return fallback;
}

namespace {

// Default, then the file's value, then a valid environment value.
std::uint64_t resolve_tunable(std::uint64_t fallback, const std::optional<std::uint64_t>& from_file,
                              const char* env_name) {
    std::uint64_t value = from_file.value_or(fallback);
    if (auto env = env_var(env_name)) {
        if (auto parsed = parse_decimal_u64(*env)) value = *parsed;
    }
    return value;
}

}  // namespace

Result<ReporterSettings> resolve_reporter_settings(const fs::path& run_dir, std::string_view run_id) {
    const FileConfig config = load_file_config();
    const std::string host = resolve_host();
    auto api_key = api_key_for_host(host, config);
    if (!api_key) return std::move(api_key).take_error();

    ReporterSettings s;
    s.run_id = std::string(run_id);
    s.run_dir = run_dir;
    s.api_key = std::move(api_key).value();
    s.base_url = base_url_for_host(host);

    std::string notice;
    s.socket_path = reporter_socket_path(run_dir, run_id, &notice);
    if (!notice.empty()) {
        std::fputs(notice.c_str(), stderr);
        std::fflush(stderr);
    }
    s.wal_path = run_dir / fmt::format("run-{}.velmora", run_id);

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
    s.snapshot_interval_secs = std::max<std::uint64_t>(s.snapshot_interval_secs, 1);

    s.offline = resolve_mode(config).first == "offline";
    // Offline, nothing is sent; `sync` checks the host before it sends.
    if (!s.offline)
        if (auto st = check_api_key_url("VELMORA_HOST", s.base_url); !st.ok()) return std::move(st).take_error();
    return s;
}

}  // namespace velmora
