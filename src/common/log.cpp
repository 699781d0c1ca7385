#include "common/log.hpp"

namespace velmora::log {

// Placeholder until the logger set-up lands: nothing is installed.
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}

}  // namespace velmora::log
