#pragma once
// Reading a whole file into memory, with the system's error when it cannot
// be read (a directory gives "Is a directory"). Files come from folders
// anyone may have written: a FIFO, a device or a socket in their place is
// refused ("not a regular file") without ever waiting on it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "basics/result.hpp"

namespace velmora {

Result<std::string> read_whole_file(const std::filesystem::path& path);

// An open descriptor (close-on-exec, blocking reads) of a regular file; a
// directory gives "Is a directory", any other kind "not a regular file".
// The open itself never waits for a FIFO's writer.
Result<int> open_regular_file(const std::filesystem::path& path);

// Reads up to `n` bytes at `offset` of an open file, stopping early only at
// its end; the bytes read, or the system's error.
Result<std::size_t> read_at_most(int fd, std::uint64_t offset, char* out, std::size_t n);

}  // namespace velmora
