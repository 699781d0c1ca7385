#include "common/output.hpp"

#include <string>

namespace velmora {

void write_line(std::FILE* out, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace velmora
