#pragma once
// The heartbeat: every 10 seconds the service hears that the reporter is
// alive and how long ago the SDK last showed life.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_write.hpp"
#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

inline constexpr std::uint64_t kHeartbeatPeriodSecs = 10;

// Milliseconds since the SDK's last sign of life; 0 when that lies in the
// future, or when either time is unknown.
std::uint64_t heartbeat_age_ms(std::optional<std::uint64_t> now_ms,
                               std::optional<std::uint64_t> last_sdk_heartbeat_ms);

// {"run_id":..., "python_heartbeat_age_ms":...}
Json heartbeat_body(const std::string& run_id, std::uint64_t age_ms);

// Starts a heartbeat when the run is registered and neither a heartbeat nor
// the finish is running. `now_ms` is the current Unix time in milliseconds
// (none before 1970).
void spawn_heartbeat(const std::string& run_id, RunState& state, const TaskEnv& env,
                     std::optional<std::uint64_t> now_ms);

void apply_heartbeat_succeeded(RunState& state);
void apply_heartbeat_failed(const task_result::HeartbeatFailed& r, TaskResultContext& ctx,
                            RunState& state);

}  // namespace velmora
