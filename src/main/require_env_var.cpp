#include "main/require_env_var.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace velmora {

Result<std::string> require_env_var(std::string_view name) {
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || !is_valid_utf8(value)) {
        return Error::msg("Missing required environment variable: " + key);
    }
    return std::string(value);
}

}  // namespace velmora
