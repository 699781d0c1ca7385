#pragma once
// The snapshot cycle's own state: what changed since the last snapshot the
// service confirmed, and what the one in flight carries, so that a confirmed
// snapshot drops exactly what it carried and a failed one makes it due again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// A problem reported to the platform inside the next snapshot.
struct RunWarning {
    std::string message;
    std::string level;  // "warning" or "error"
    double ts = 0.0;    // Unix seconds of the last occurrence
};

inline constexpr std::size_t kMaxRunWarnings = 100;

class SnapshotState {
public:
    // A step or a warning changed since the snapshot last sent.
    bool dirty = false;
    // The run's name, tags or notes changed since the snapshot last sent.
    bool run_fields_dirty = false;

    bool in_flight() const { return in_flight_; }
    // The run fields went out with the snapshot in flight: until it is
    // confirmed they stay in the pending snapshot file.
    bool run_fields_in_flight() const { return run_fields_in_flight_; }
    // The highest step a confirmed snapshot carried.
    std::uint64_t acked_step() const { return acked_step_; }

    // What the next snapshot carries moves to in flight: the first
    // `warnings` warnings, the run fields if they changed, and `step`.
    void start(std::size_t warnings, std::uint64_t step) {
        in_flight_ = true;
        warnings_in_flight_ = warnings;
        run_fields_in_flight_ = run_fields_dirty;
        run_fields_dirty = false;
        step_in_flight_ = step;
        dirty = false;
    }

    // The service has the snapshot in flight: the warnings it carried leave
    // the front of `warnings`, the acked step rises, and what changed
    // meanwhile keeps the snapshot due.
    void confirm(std::vector<RunWarning>& warnings, std::uint64_t current_step) {
        const auto carried =
            static_cast<std::size_t>(std::min<std::uint64_t>(warnings_in_flight_, warnings.size()));
        warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(carried));
        acked_step_ = std::max(acked_step_, step_in_flight_);
        warnings_in_flight_ = 0;
        step_in_flight_ = 0;
        in_flight_ = false;
        run_fields_in_flight_ = false;
        dirty = run_fields_dirty || !warnings.empty() || current_step > acked_step_;
    }

    // The snapshot in flight failed: everything it carried is due again.
    void restore_failed() {
        in_flight_ = false;
        warnings_in_flight_ = 0;
        if (run_fields_in_flight_) run_fields_dirty = true;
        run_fields_in_flight_ = false;
        dirty = true;
    }

    // A resumed run's step is one the service has already.
    void acked_by_resume(std::uint64_t step) { acked_step_ = step; }

private:
    bool in_flight_ = false;
    bool run_fields_in_flight_ = false;
    std::uint64_t warnings_in_flight_ = 0;
    std::uint64_t step_in_flight_ = 0;
    std::uint64_t acked_step_ = 0;
};

}  // namespace velmora
