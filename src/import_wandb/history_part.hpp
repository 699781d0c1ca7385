#pragma once
// A history part is read as the very file the scan checked. The scan notes
// each part's identity (device and inode); the reading opens the part and
// refuses it when the open file is another one by then: a part swapped for
// a link after the scan (to another run's part, say) fails its run instead
// of being imported in its place.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "formats/parquet_reader.hpp"

namespace velmora {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file a path leads to (links followed); none when it
// cannot be stat'ed.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Notes what the scan found at a part's path, for every later open of it.
void remember_history_part(const std::filesystem::path& path, FileIdentity identity);

// Opens a part for reading: a regular file (never waiting on a FIFO) and,
// when the scan noted the path, the same file the scan saw.
Result<std::shared_ptr<formats::ByteSource>> open_history_part(const std::filesystem::path& path);

}  // namespace velmora
