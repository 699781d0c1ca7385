#pragma once
// The config upload: the run's config and metric definitions go to
// /ingest/config whenever they change, one upload at a time, until the
// service has the latest version. It does not wait for registration.

#include <string>

#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// Starts an upload when the config is dirty and none is running; the
// version it carries is remembered so that a change made meanwhile is not
// taken as confirmed.
void spawn_config_upload(const std::string& run_id, RunState& state, const TaskEnv& env);

void apply_config_uploaded(TaskResultContext& ctx, RunState& state);
void apply_config_failed(TaskResultContext& ctx, RunState& state);

}  // namespace velmora
