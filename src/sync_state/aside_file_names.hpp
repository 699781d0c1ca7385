#pragma once
// Files of a write-ahead log's bytes that were moved aside, beside the log,
// because they could not be read: "<log>.unreadable-<ms>" (a whole log the
// reporter could not read at start), "<log>.corrupt-<offset>" (damage in
// the middle of a log) and "<log>.unreplayable-<sha256>" (whole records a
// sync could not place: undecodable, or values logged before the first
// init). Nothing ever compacts or deletes them: they are for a person to
// look at, and whoever reports on the run names them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// The name a log that cannot be read goes aside under (or is numbered
// after, wal/aside_file_write.hpp); `now_ms` tells one such file from the
// next.
std::filesystem::path unreadable_log_aside_name(const std::filesystem::path& wal_name, std::uint64_t now_ms);

inline constexpr std::string_view kUnreplayableLogSuffix = ".unreplayable-";

// How every report names a file kept aside: "{file} was kept aside because
// {reason}".
std::string kept_aside_because(const std::filesystem::path& file, std::string_view reason);

// The name records a sync cannot place go aside under: named by the SHA-256
// (in hex) of what the file holds, so that the same records kept again (a
// sync that died before it emptied the log, run again) are the same keep,
// never a second copy, and records kept from a later log never replace
// them.
std::filesystem::path unreplayable_records_aside_name(const std::filesystem::path& wal_name,
                                                      std::string_view sha256_hex);

struct KeptRecords {
    std::filesystem::path file;  // as messages name it
    std::size_t records = 0;
};

// Keeps the records of the log `wal_name` (in the run folder held open)
// that a replay cannot place aside, whole (length prefix and payload) and
// in log order, beside the log, by the rule of wal/aside_file_write.hpp:
// once this returns they are on disk, and emptying the log loses none of
// them. None when the log has no such record. The log is read as recovery
// read it, past damage in its middle, without a word about damage recovery
// already reported.
Result<std::optional<KeptRecords>> keep_unreplayable_records_aside(const HeldFolder& run_dir,
                                                                   const std::filesystem::path& wal_name,
                                                                   const std::string& run_id);

// The files kept aside beside the log, in name order, as messages name
// them. Only what can be velmora's own keep counts (kept_aside_file): a
// link, a FIFO or another user's file at such a name is none.
std::vector<std::filesystem::path> log_files_kept_aside(const HeldFolder& run_dir,
                                                        const std::filesystem::path& wal_name);

}  // namespace velmora
