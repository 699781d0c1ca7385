#pragma once
// A history part is read from the run folder it was found in, as the very
// file the scan checked. The scan carries each part's run folder (held
// open), its path there and its identity (device and inode) to the
// reading, which opens the part from that folder, following links only
// while they stay inside it, and refuses it when the open file is another
// one by then: a part swapped for a link after the scan (to another run's
// part, say) fails its run instead of being imported in its place.

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "formats/parquet_reader.hpp"

namespace velmora {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity file_identity(const struct stat& st);

// A history part as the scan found it, carried to its reading: its run
// folder (held), its path there, its identity, and its path as named in
// messages.
struct HistoryPart {
    std::filesystem::path path;
    HeldFolder folder;
    std::filesystem::path relative;
    FileIdentity identity;
};

// Opens a part for reading: a regular file (never waiting on a FIFO)
// reached from the run folder the scan found it in, and the same file the
// scan saw.
Result<std::shared_ptr<formats::ByteSource>> open_history_part(const HistoryPart& part);

}  // namespace velmora
