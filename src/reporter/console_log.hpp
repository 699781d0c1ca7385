#pragma once
// Uploads of the run's console log (files/output.log, whole again each time
// it has grown, one upload at a time) and of its git diff (files/diff.patch,
// once after a fresh registration).

#include <memory>
#include <string>

#include "files/held_folder.hpp"
#include "reporter/background_task.hpp"
#include "reporter/reporter_uploads.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// Starts a console log upload (files/output.log below the run folder) when
// the run is registered, none is in flight, the file has grown past what the
// last upload covered and no stop is outstanding (the finish then uploads
// the log itself).
void spawn_console_log_upload(const std::string& run_id, const HeldFolder& run_dir, RunState& state,
                              const TaskEnv& env, std::shared_ptr<ReporterUploads> uploads);

// The upload itself; sends ConsoleLogUploaded (with the size measured as it
// began) or ConsoleLogFailed.
boost::asio::awaitable<ReporterTaskResult> upload_console_log_once(ReporterUploads& uploads,
                                                                   std::string run_id,
                                                                   std::string storage_key,
                                                                   HeldFolder run_dir);

// Starts the diff upload when files/diff.patch exists (an empty one too) and
// the storage key is known; sends DiffUploaded or DiffFailed.
void spawn_git_diff_upload(const std::string& run_id, const HeldFolder& run_dir, const RunState& state,
                           const TaskEnv& env, std::shared_ptr<ReporterUploads> uploads);

boost::asio::awaitable<ReporterTaskResult> upload_git_diff_once(ReporterUploads& uploads,
                                                                std::string run_id,
                                                                std::string storage_key,
                                                                HeldFolder run_dir);

}  // namespace velmora
