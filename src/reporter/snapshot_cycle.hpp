#pragma once
// The snapshot cycle: when one is due, what moves to in flight, and what a
// confirmed or failed snapshot changes. The payload itself, warnings and the
// pending snapshot file are in reporter/snapshot_payload.hpp.

#include <filesystem>
#include <optional>
#include <string>

#include "json/json_write.hpp"
#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"
#include "reporter/snapshot_payload.hpp"

namespace velmora {

// The snapshot tick's decision: when the snapshot changed and none (nor a
// finish) is in flight, builds the payload, moves what it carries to in
// flight and returns the payload to send.
std::optional<Json> begin_snapshot(const std::string& run_id, RunState& state);

// What the next snapshot carries moves to in flight (the snapshot task and
// the finish's final snapshot): warnings, run fields and the step.
void mark_snapshot_in_flight(RunState& state);
// A confirmed snapshot: the warnings it carried leave the run state.
void confirm_snapshot(RunState& state);

// Starts a snapshot task when one is due (begin_snapshot). The caller has
// checked that the reporter is online and the run registered.
void spawn_snapshot(const std::string& run_id, RunState& state, const TaskEnv& env);

void apply_snapshot_succeeded(TaskResultContext& ctx, RunState& state);
void apply_snapshot_failed(const task_result::SnapshotFailed& r, TaskResultContext& ctx,
                           RunState& state);

}  // namespace velmora
