#pragma once
// Applying the results of the reporter's background tasks
// (ReporterTaskResult, reporter/task_result.hpp) on the loop task: the only
// place where remote work changes the run state, and where follow-up work
// starts (log compaction, the summary file, the next upload). Each task
// kind applies its own results; this only dispatches them, so the kinds
// include reporter/background_task.hpp and never this header.

#include <cstdint>
#include <optional>

#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"
#include "reporter/task_result.hpp"

namespace velmora {

// Applies one result. Never fails: problems are logged, written to
// errors.log and recorded as run warnings. Without a run state nothing
// changes, but for the results of a sync's histogram replay, which belong
// to the run folder (ctx.apply_replay_result). `epoch` names the run state whose task sent the result (0: the
// current one). A result of a state a later init replaced only settles the
// batch its task posted, if any; the rest of it is no news for this state.
void handle_task_result(ReporterTaskResult result, TaskResultContext& ctx,
                        std::optional<RunState>& state, std::uint64_t epoch = 0);

}  // namespace velmora
