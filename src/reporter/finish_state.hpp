#pragma once
// The run's pending stop: recorded in the run state and in
// .velmora-pending-finish.json from the moment it is known until the
// service confirms it, so `sync` can finish the run if the reporter dies.

#include <filesystem>
#include <optional>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// Writes the pending finish file (a failure is logged) and sets the run's
// final status from the event.
void persist_pending_finish_state(const HeldFolder& run_dir, RunState& state,
                                  const Json& event);

// The stop to finish with: taken out of `pending_stop`, else read from the
// pending finish file, else rebuilt from `final_status`; none otherwise.
std::optional<Json> load_pending_finish_state(const HeldFolder& run_dir,
                                              RunState& state);

void clear_pending_finish(RunState& state);

}  // namespace velmora
