#include "basics/file_error.hpp"

#include <string>

namespace velmora {

Error file_error(const Error& cause, std::string_view operation, std::string_view path) {
    if (!cause.is_os()) return cause;  // already a message that says what failed
    std::string what = "Failed to ";
    what.append(operation);
    what += ' ';
    what.append(path);
    return cause.context(what);
}

}  // namespace velmora
