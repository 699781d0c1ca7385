#pragma once
// Reading the write-ahead log back (sync's replay, tests, the demo).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora {

// Whether a payload is a record the log can hold (it decodes).
using WalRecordCheck = std::function<bool(std::string_view payload)>;

// The payloads of the log's records in file order. A record whose payload
// runs past the end is dropped with the warning "WAL {}: truncated record at
// offset {}, skipping" (offset just past its length prefix); one to three
// stray bytes at the end are ignored silently.
//
// With `check`, a length that runs past the end is first taken for damage
// in the middle of the log: when a later offset starts a record that passes
// the check and a chain of whole records from it ends exactly at the end of
// the file, the bytes in between are unreadable, not a torn tail. They are
// kept in a file beside the log (`<log>.corrupt-<offset>`, named in a
// warning that says corruption) and the records after them are read on.
Result<std::vector<std::string>> read_wal_records(const std::filesystem::path& path,
                                                  const WalRecordCheck& check = {});

// The offset after `damaged` (where a length runs past the end) at which
// whole records resume and run exactly to the end of `bytes`, the first
// record passing `check`; none when there is no such offset.
std::optional<std::uint64_t> wal_resync_offset(std::string_view bytes, std::uint64_t damaged,
                                               const WalRecordCheck& check);

// Where the whole records of `bytes` end: the offset just past the last
// record whose payload is complete.
std::uint64_t whole_records_end(std::string_view bytes);

}  // namespace velmora
