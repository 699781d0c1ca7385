#pragma once

#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// The value of an environment variable that a command cannot run without.
// Unset or not valid UTF-8 gives "Missing required environment variable: NAME";
// an empty value is returned as it is.
Result<std::string> require_env_var(std::string_view name);

}  // namespace velmora
