#pragma once
// The run id names files (run-<id>.velmora, velmora-<id>.sock) and goes into
// queries, so it is checked before anything uses it: exactly eight
// hexadecimal characters.

#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// Error: "Invalid run id \"…\": expected 8 hexadecimal characters".
Status validate_run_id(std::string_view run_id);

}  // namespace velmora
