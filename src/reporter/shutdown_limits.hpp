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
    // The pause after a failed stop or flush of the finish before it is
    // tried again.
    std::chrono::steady_clock::duration stop_retry_pause = std::chrono::milliseconds(250);
    // Media uploads still running, in all.
    std::chrono::steady_clock::duration media_wait = std::chrono::seconds(10);

    // How long the next reporter of the run waits for one ending with these
    // limits: its waits in all, and a margin for its drain, its last writes
    // and its exit around them.
    std::chrono::steady_clock::duration successor_wait() const {
        return config_wait + finish_wait + media_wait + std::chrono::seconds(5);
    }
};

}  // namespace velmora
