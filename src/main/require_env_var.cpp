/*
 * Fetches an environment variable and turns a missing one into an error that names it.
 */
#include "main/require_env_var.hpp"

#include "config/environment.hpp"

namespace velmora {

Result<std::string> require_env_var(std::string_view name) {
    std::string key(name);
    auto value = env_var(key.c_str());
    if (!value) return Error::msg("Missing required environment variable: " + key);
    return std::move(*value);
}

}  // namespace velmora
