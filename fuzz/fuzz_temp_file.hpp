#pragma once
// One scratch file per fuzzing process, for readers that take a path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::fuzzing {

inline std::filesystem::path scratch_path(const char* name) {
    return std::filesystem::temp_directory_path() /
           ("velmora-fuzz-" + std::to_string(::getpid()) + "-" + name);
}

inline void write_scratch(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

}  // namespace velmora::fuzzing
