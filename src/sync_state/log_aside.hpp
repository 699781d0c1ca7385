#pragma once
// Files of a write-ahead log's bytes that were moved aside, beside the log,
// because they could not be read: "<log>.unreadable-<ms>" (a whole log the
// reporter could not read at start) and "<log>.corrupt-<offset>" (damage in
// the middle of a log). Nothing ever compacts or deletes them: they are for
// a person to look at, and whoever reports on the run names them.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmora {

// Where a log that cannot be read goes aside; `now_ms` tells one such file
// from the next.
std::filesystem::path unreadable_log_aside_path(const std::filesystem::path& wal_path, std::uint64_t now_ms);

// The files kept aside beside the log, in name order.
std::vector<std::filesystem::path> log_files_kept_aside(const std::filesystem::path& wal_path);

}  // namespace velmora
