#pragma once
// One record of the write-ahead log as the log frames it.

#include <string>
#include <string_view>

#include "wal/wal.hpp"

namespace velmora::testing {

inline std::string rec(std::string_view payload) {
    std::string out;
    append_record(out, payload);
    return out;
}

}  // namespace velmora::testing
