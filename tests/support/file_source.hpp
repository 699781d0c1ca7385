#pragma once
// A Parquet source over a file a test names by its path (a fixture, a file
// the test wrote): the program itself reads only what it reaches from a
// folder it holds.

#include <filesystem>
#include <memory>

#include "files/read_file.hpp"
#include "formats/parquet_reader.hpp"

namespace velmora::testing {

inline Result<std::shared_ptr<formats::ByteSource>> open_file_source(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    return formats::file_source(*opened);
}

}  // namespace velmora::testing
