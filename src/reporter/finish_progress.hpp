#pragma once
// Where the run's finish stands: the stop waiting to go out, the final
// status it gives, whether the finish task is out, and the stop the service
// confirmed. The stop's file and the finish's steps are in
// reporter/finish_state.hpp and reporter/finish.hpp.

#include <optional>
#include <string>

#include "json/json_write.hpp"

namespace velmora {

class FinishProgress {
public:
    // The stop to send next (taken out when the finish task starts).
    std::optional<Json> pending_stop;
    // The run's final status from the stop recorded last.
    std::optional<std::string> final_status;
    // The stop the service confirmed for this run; a run that has one is
    // never stopped again as lost_process (reporter/finish.hpp).
    std::optional<Json> confirmed_stop;

    bool in_flight() const { return in_flight_; }
    // A stop is recorded and the service has not confirmed it yet: it waits
    // to go out, or the finish task carries it.
    bool stop_outstanding() const { return pending_stop || final_status || in_flight_; }
    void start() { in_flight_ = true; }
    // The finish task's result is applied (a success or a retry to come).
    void settled() { in_flight_ = false; }

private:
    bool in_flight_ = false;
};

}  // namespace velmora
