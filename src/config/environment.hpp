#pragma once
// The process environment as configuration sees it: a variable counts only
// when its value is valid UTF-8 (an empty value counts), and the home
// directory falls back to the password database when HOME is unset or empty.

#include <filesystem>
#include <optional>
#include <string>

#include "basics/text.hpp"  // is_valid_utf8, utf8_lossy

namespace velmora {

// The value of an environment variable when it is present and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// HOME when set and not empty, else the current user's password-database
// home (by real user id) when that is not empty, else none.
std::optional<std::filesystem::path> home_dir();

}  // namespace velmora
