#pragma once
// Captures the log lines of the velmora::cloud target in tests.

#include "support/log_capture.hpp"

namespace velmora::testing {

struct LogCapture {
    static CapturedLog& instance() { return CapturedLog::install({{"velmora::cloud", 0}}, false); }
};

}  // namespace velmora::testing
