#pragma once
// Opening a file that velmora names itself inside a folder others may write
// (a run folder, an export or import folder, the config folder). Anyone who
// can write there can plant a symbolic link at such a name, to make velmora
// write into or upload the link's target, or a FIFO, to make it wait
// forever. So a final link is never followed, a FIFO is never waited on, and
// only a regular file is handed back.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/held_folder.hpp"
#include "common/result.hpp"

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

// The same for a name below a held folder (a run folder, an export or
// import folder, the config folder): no part of `relative` is followed
// through a link either, and a link at a folder part is refused as one at
// the last part is: "Failed to open {the part}: it is a symbolic link".
Result<int> open_fixed_name(const HeldFolder& folder, const std::filesystem::path& relative, int flags,
                            mode_t mode = 0666);

// A file below a folder velmora found rather than was given (a run folder
// of an export), opened for reading as HeldFolder::open_file_inside reaches
// it (through links only while they stay inside) and handed back as
// open_fixed_name hands a file back: a regular file only, never waited on.
// The caller names the file: a refusal is the bare reason, "it leads
// outside {folder}" or "not a regular file", else the system's error.
Result<int> open_regular_file_inside(const HeldFolder& folder, const std::filesystem::path& relative);

// What stands at `relative` as open_regular_file_inside would reach it,
// looked at without opening it for reading (a FIFO or a device is never
// opened): its stat, of whatever kind, or the refusal or system error of
// that road.
Result<struct stat> stat_file_inside(const HeldFolder& folder, const std::filesystem::path& relative);

// Hands back the descriptor `fd`, opened (with O_NONBLOCK) by `shown`,
// as open_fixed_name does: a regular file only, with blocking I/O unless
// `flags` ask otherwise; it is closed on any refusal.
Result<int> keep_regular_file(int fd, const std::filesystem::path& shown, int flags);

// For a library that opens the name itself (SQLite): why what stands at
// `path` must not be opened by that name ("it is a symbolic link", "not a
// regular file"), or nothing when nothing is there yet, or a regular file or
// a folder (which the library's own open refuses) is.
std::optional<std::string> planted_at(const std::filesystem::path& path);

// planted_at for the name `relative` below a held folder, as the whole
// refusal ("Failed to open {the name or the part}: {why}"): a link or
// anything but a folder at one of its folder parts is planted too.
std::optional<Error> planted_at(const HeldFolder& folder, const std::filesystem::path& relative);

// planted_at's reason alone ("it is a symbolic link", "not a regular
// file") for a name right in the held folder.
std::optional<std::string> planted_in(const HeldFolder& folder, const std::filesystem::path& name);

// What stands at `relative` below a held folder, as stat(2) sees it with a
// link at the last part followed: whether a file is there, and how large,
// before open_fixed_name (which refuses that link) opens it. None when
// nothing is there, or when a folder part is missing or a link.
std::optional<struct stat> stat_fixed_name(const HeldFolder& folder, const std::filesystem::path& relative);

// Sets the permission bits of what stands at `relative` below a held folder
// (a socket the process bound there) without following a link at any part:
// the mode of whatever a link planted at the last part leads to stays as it
// was. "Failed to set the mode of {path}: it is a symbolic link", or the
// system's reason in its place.
Status set_fixed_name_mode(const HeldFolder& folder, const std::filesystem::path& relative, mode_t mode);

// Reads an open descriptor from its current offset to the end.
Result<std::string> read_to_end(int fd);
// Reads the file an open gave to its end and closes it; the open's error
// as it is.
Result<std::string> read_and_close(Result<int> opened);

// The whole content of a fixed-name file, refusing as `open_fixed_name`.
Result<std::string> read_fixed_name_file(const std::filesystem::path& path);
Result<std::string> read_fixed_name_file(const HeldFolder& folder, const std::filesystem::path& relative);

}  // namespace velmora
