#include "sync/sync_all.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/file_error.hpp"
#include "sync/log_target.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Entry names in the order the system lists them; unreadable entries are
// left out.
Result<std::vector<std::string>> list_entries(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return file_error(Error::last_os(), "read", dir.string());
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
}

bool is_run_dir_candidate(const fs::path& dir, const std::string& name) {
    struct stat st;
    fs::path path = dir / name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!is_valid_utf8(name) || name.rfind("run-", 0) != 0) return false;
    return ::stat((path / "files" / "velmora-metadata.json").c_str(), &st) == 0;
}

}  // namespace

awaitable<Result<SyncAllTally>> sync_all_runs(const fs::path& run_data_dir, const SyncIngestFactory& make_ingest) {
    auto names = list_entries(run_data_dir);
    if (!names) co_return names.error();

    SyncAllTally tally;
    for (const auto& name : *names) {
        if (!is_run_dir_candidate(run_data_dir, name)) continue;
        auto outcome = co_await sync_run_dir(run_data_dir / name, make_ingest);
        if (!outcome) {
            log::warn(kSyncLog, "Failed to sync {}: {}", name, outcome.error().display());
            ++tally.failed;
        } else if (is_skip(*outcome)) {
            ++tally.skipped;
        } else {
            ++tally.synced;
        }
    }
    co_return tally;
}

}  // namespace velmora
