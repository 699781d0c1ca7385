#pragma once
// Opening a file by a path that is not below a held folder (a path a person
// gave, or found through their own folders): a final link is followed only
// when asked, a FIFO is never waited on, and only a regular file is handed
// back. Everything below a folder velmora works in goes through HeldFolder.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "basics/result.hpp"

namespace velmora {

// Whether a symbolic link at the last part of the path is followed. Names
// velmora picks in a shared folder refuse it; paths a person gave on the
// command line (or found through their own folders) may lead anywhere.
enum class FinalLink { Refuse, Follow };

// Opens `path` with `flags` (creating it with `mode`, before the umask, when
// they hold O_CREAT) and returns a close-on-exec descriptor with blocking
// I/O, of a regular file only. The open itself never waits for a FIFO's
// other end.
// What stands at the name decides the error:
// - a symbolic link (refused): "Failed to open {path}: it is a symbolic link";
// - a FIFO, socket or device: "Failed to open {path}: not a regular file";
// - a directory: the system's "Is a directory";
// - anything else (a missing file, no permission): the system's error as is.
// A refusal is always a message error and never an operating-system error,
// so that callers still tell a missing file from a planted one.
Result<int> open_fixed_name(const std::filesystem::path& path, int flags, mode_t mode = 0666,
                            FinalLink final_link = FinalLink::Refuse);

// Why what stands at `path` must not be opened by that name ("it is a
// symbolic link", "not a regular file"), or nothing when nothing is there
// yet, or a regular file or a folder is.
std::optional<std::string> planted_at(const std::filesystem::path& path);

// Reads an open descriptor from its current offset to the end.
Result<std::string> read_to_end(int fd);
// As read_to_end, for a caller that knows the size already (from the
// status it took when it opened the file): no stat of it again.
Result<std::string> read_to_end(int fd, std::size_t expected);
// Reads the file an open gave to its end and closes it; the open's error
// as it is.
Result<std::string> read_and_close(Result<int> opened);

}  // namespace velmora
