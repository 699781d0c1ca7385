#pragma once
// Reading a whole file into memory, with the system's error when it cannot
// be read (a directory gives "Is a directory").

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velmora {

Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
