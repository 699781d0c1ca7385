#pragma once
// The stop event of a run: a JSON object with `kind`, `at` (Unix ms) and
// `payload`, kept and sent unchanged. These functions read the two status
// texts derived from it and build the events the reporter makes itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_write.hpp"

namespace velmora {

// The text used in log lines: "exit(-9)", the finish status, the kind, or
// "unknown".
std::string stop_status_from_event(const Json& event);

// The run's final status: "finished", "failed", "crashed" or the status a
// finish event names.
std::string final_status_from_event(const Json& event);

// A finish event standing for a stored final status.
Json stop_event_from_status(std::string_view status, std::uint64_t now_ms);
Json stop_event_from_status(std::string_view status);

// The event the reporter records when the run ends without a stop from the
// SDK; `reason` is the suspected cause ("SDK disconnected", ...).
Json lost_process_stop_event(std::string_view reason, std::uint64_t now_ms);
Json lost_process_stop_event(std::string_view reason);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_ms();

}  // namespace velmora
