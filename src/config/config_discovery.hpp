#pragma once
// Where the one configuration file is found and how it is loaded. There is no
// merging: the first candidate that exists is the whole configuration, and a
// missing, unreadable or invalid file behaves exactly like an empty one.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "config/config_file.hpp"

namespace velmora {

// VELMORA_CONFIG when something exists there, else the first "velmora.toml"
// from the working directory up to the root, else ~/.velmora/config.toml
// when it exists.
std::optional<std::filesystem::path> find_config_file();

// The configuration that applies, read afresh on every call; never fails.
FileConfig load_file_config();
// The same, from a file already found by find_config_file().
FileConfig load_file_config(const std::optional<std::filesystem::path>& path);

// The whole file as UTF-8 text; an error when it cannot be read or is not
// valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

inline constexpr const char* kNoHomeDirectory = "Could not determine home directory";

// The per-user settings folder (home + ".velmora"); not created here. Fails
// with kNoHomeDirectory when there is no home directory.
Result<std::filesystem::path> config_dir();

// config_dir() + "config.toml": the file login and logout edit.
Result<std::filesystem::path> config_file_path();

}  // namespace velmora
