/*
 * Builds the name an unreadable log is set aside under, and finds such files again by matching
 * names in the log's folder; nothing here moves or opens them.
 */
#include "sync_state/log_aside.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "wal/wal_reader.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kUnreadableLogSuffix = ".unreadable-";
}

fs::path unreadable_log_aside_path(const fs::path& wal_path, std::uint64_t now_ms) {
    fs::path aside = wal_path;
    aside += std::string(kUnreadableLogSuffix) + std::to_string(now_ms);
    return aside;
}

std::vector<fs::path> log_files_kept_aside(const fs::path& wal_path) {
    std::vector<fs::path> found;
    const std::string log_name = wal_path.filename().string();
    std::error_code ec;
    // A bare file name has an empty parent path, which cannot be iterated. A folder that fails to
    // open gives an empty list.
    fs::directory_iterator it(wal_path.parent_path().empty() ? fs::path(".") : wal_path.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= log_name.size() || name.compare(0, log_name.size(), log_name) != 0) continue;
        const std::string_view suffix = std::string_view(name).substr(log_name.size());
        if (suffix.starts_with(kUnreadableLogSuffix) || suffix.starts_with(kCorruptLogSuffix)) found.push_back(it->path());
    }
    // Directory order is unspecified. The sort is by text, so ".unreadable-10" comes before
    // ".unreadable-9".
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace velmora
