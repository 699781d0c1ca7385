#pragma once
// Whole lines to standard output, flushed at once so that a reader of the
// stream sees each record as soon as it is made.

#include <string_view>

#include "common/result.hpp"

namespace velmora {

// Writes the text and flushes; a failed write (a closed pipe) is an error.
Status write_stdout(std::string_view text);

}  // namespace velmora
