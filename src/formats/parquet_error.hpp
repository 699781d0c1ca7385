#pragma once
// Decoding a file is deep, bounds-checked code; a fault anywhere aborts the
// whole read. Internally it throws this, and the reader's public functions
// turn it into an Error value, so nothing escapes them.

#include <stdexcept>
#include <string>

namespace velmora::formats {

struct ParquetError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) { throw ParquetError(message); }

inline void require(bool condition, const char* message) {
    if (!condition) fail(message);
}

}  // namespace velmora::formats
