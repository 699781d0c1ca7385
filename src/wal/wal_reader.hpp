#pragma once
// Reading the write-ahead log back (sync's replay, tests, the demo).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora {

// The payloads of the log's records in file order. A record whose payload
// runs past the end is dropped with the warning "WAL {}: truncated record at
// offset {}, skipping" (offset just past its length prefix); one to three
// stray bytes at the end are ignored silently.
Result<std::vector<std::string>> read_wal_records(const std::filesystem::path& path);

// Where the whole records of `bytes` end: the offset just past the last
// record whose payload is complete.
std::uint64_t whole_records_end(std::string_view bytes);

}  // namespace velmora
