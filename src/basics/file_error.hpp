#pragma once
// File-system errors in words: what was being done to which file, then the
// system's reason, so that whoever reads the error knows where to look.

#include <string_view>

#include "basics/error.hpp"

namespace velmora {

// The operating-system error `cause` met while doing `operation` ("create",
// "read", "remove", ...) to the file at `path`, as a message: "Failed to
// create nodir/x.parquet: No such file or directory (os error 2)".
Error file_error(const Error& cause, std::string_view operation, std::string_view path);

}  // namespace velmora
