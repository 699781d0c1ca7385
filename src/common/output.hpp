#pragma once
// Whole lines to standard output or standard error. Each line goes out in
// one write and is flushed at once, so lines of concurrent tasks never mix
// and a line is out before a crash or a kill.

#include <cstdio>
#include <string_view>

namespace velmora {

void write_line(std::FILE* out, std::string_view line);

}  // namespace velmora
