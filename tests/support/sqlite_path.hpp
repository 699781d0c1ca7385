#pragma once
// A database a test names by its path: the program itself opens one only
// as a name in a folder it holds.

#include <filesystem>
#include <memory>

#include "files/held_folder.hpp"
#include "sqlite/sqlite.hpp"

namespace velmora::testing {

inline Result<std::unique_ptr<SqliteDb>> open_sqlite_file(const std::filesystem::path& path) {
    auto folder = HeldFolder::open(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    if (!folder) return Error::msg(path.string() + ": " + folder.error().display());
    return SqliteDb::open(*folder, path.filename());
}

}  // namespace velmora::testing
