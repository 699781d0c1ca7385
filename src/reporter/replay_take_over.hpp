#pragma once
// Taking over the histogram replay a stopped sync committed, without holding
// the training back. Before the log and the socket open, the log is emptied
// behind the replay, as an offline reporter leaves it
// (set_up_histogram_takeover); the SDK is then accepted and its frames
// logged at once, while a task completes the replay as a sync does
// (complete_committed_histograms): its batches under the ids and generation
// the replay file records, then its snapshot merged with the pending one on
// disk, then the file gone. The run's registration (and so `init.status`)
// waits for that task's result, applied on the loop:
// - completed: the replay's steps are raised into the run's own once the
//   run is registered;
// - refused or timed out: the replay stays for a sync, and registration goes
//   ahead.
// Batches the service applied but did not answer are sent again under the
// same ids by whoever completes the replay, and dropped there by their ids.

#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"
#include "reporter/task_result.hpp"

namespace velmora {

// Starts the task that posts the committed replay of the run folder; it
// reports ReplaySucceeded or ReplayFailed.
void spawn_histogram_replay(const std::string& run_id, const HeldFolder& run_dir, const BatchLimits& limits,
                            const TaskEnv& env);

// Applies a replay result on the loop: a completed replay gives back the
// snapshot it sent; a failed one stays for a sync.
std::optional<Json> apply_histogram_replay_result(ReporterTaskResult& result, const std::string& run_id);

// Raises the run's steps to a landed replay's snapshot's, so that the run's
// next snapshot carries them.
void merge_replay_snapshot(RunState& state, const Json& snapshot);

}  // namespace velmora
