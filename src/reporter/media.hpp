#pragma once
// Media notices: the SDK stages media files on disk and names them in a
// `media` message; the reporter uploads each file and deletes it afterwards.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velmora {

// How much of a staging file is read to choose its content type.
constexpr std::size_t kMediaHeadBytes = 65536;

// The head of a staging file: one read of up to kMediaHeadBytes. The file
// is opened without following a symbolic link and must be a regular file:
// a notice names a file that is uploaded and then deleted, and must not be
// able to point the reporter at anything else. Errors read "Failed to open
// {}: {}" or "Failed to read {}: {}".
Result<std::string> read_media_head(const std::filesystem::path& path);

}  // namespace velmora
