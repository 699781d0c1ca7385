#pragma once
// Writing the credentials file: a sibling temporary file created with mode
// 0600 from its first byte, flushed to disk and renamed over the target, so
// no other user can ever read a key and a crash never leaves half a file.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace velmora {

// Replaces `path` with `text`. When `path` is a symbolic link the file it
// points to is replaced, so the link stays. The final file has mode 0600.
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// Creates `path` with `text` and mode 0600, whole or not at all; fails
// (with the EEXIST error) when anything already exists there.
Status write_new_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velmora
