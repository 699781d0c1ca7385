#pragma once
// Bytes of a write-ahead log kept beside it for a person to look at: damage
// in its middle, records a replay cannot place, a log that cannot be read.
// A kept file is the only copy of those bytes there is, so it never takes
// the place of anything (an earlier keep of the same name included), and it
// is on disk, with its name, before the log loses them. The run folder may
// be writable by others, who could have put something at a kept file's name
// first: that is never written through, and never counted as kept.

#include <filesystem>

#include "files/atomic_file.hpp"
#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// A file to be kept aside in `folder`, unnamed while it is written, for
// keep_aside. Errors name `folder / name`.
Result<AtomicFileWriter> open_aside_file(const HeldFolder& folder, const std::filesystem::path& name);

// Gives what `out` (from open_aside_file) holds the name `name` in
// `folder`, or, where something stands there already, the first of
// `name.1`, `name.2`, ... where nothing does: created, never replacing and
// never through a link. A file kept aside before (kept_aside_file) that
// holds exactly these bytes, at one of those names, is this very keep (a
// process killed once it had kept them, run again): no second copy is made.
// The file and then the folder are flushed to disk before it returns the
// name the bytes have.
Result<std::filesystem::path> keep_aside(AtomicFileWriter& out, const HeldFolder& folder,
                                         const std::filesystem::path& name);

// Moves the file `from` of `folder` aside to `name`, or the first free
// `name.N` as keep_aside names it, never replacing what is there; the
// folder is flushed to disk. The name it has now.
Result<std::filesystem::path> move_aside(const HeldFolder& folder, const std::filesystem::path& from,
                                         const std::filesystem::path& name);

// Whether what stands at `name` in `folder` can be a file kept aside, of
// this user: a regular file (not a link) with no other name, or a folder
// (what stood at a log's name, moved aside whole). Something planted there
// by another user, a link or a FIFO is not.
bool kept_aside_file(const HeldFolder& folder, const std::filesystem::path& name);

}  // namespace velmora
