#pragma once
// How long an online shutdown gives the run's last uploads. The reporter
// uses the defaults; tests shorten them instead of spending the real waits.

#include <chrono>

namespace velmora {

struct ShutdownLimits {
    // An unfinished config upload, in all.
    std::chrono::steady_clock::duration config_wait = std::chrono::seconds(5);
    // The final flush, snapshot and stop, in all.
    std::chrono::steady_clock::duration finish_wait = std::chrono::seconds(10);
    // The pause after a failed stop before it is tried again.
    std::chrono::steady_clock::duration stop_retry_pause = std::chrono::milliseconds(250);
    // Media uploads still running, in all.
    std::chrono::steady_clock::duration media_wait = std::chrono::seconds(10);
};

}  // namespace velmora
