#pragma once
// One scratch file per fuzzing process, for readers that take a path, and
// one scratch folder, held open as a run folder is, for readers that take a
// name in a folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/held_folder.hpp"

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

inline const HeldFolder& scratch_folder() {
    static const HeldFolder held = [] {
        const auto dir = scratch_path("folder");
        std::filesystem::create_directories(dir);
        auto opened = HeldFolder::open(dir);
        if (!opened) std::abort();
        return *opened;
    }();
    return held;
}

}  // namespace velmora::fuzzing
