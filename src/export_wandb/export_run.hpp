#pragma once
// The export of one W&B run into output/<project>/<run name>/: history
// segments, system metadata, media (on request) and `run.json` last, each
// completed stage recorded in the checkpoint so that a rerun resumes.

#include <utility>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/held_folder.hpp"
#include "console/progress.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "export_wandb/checkpoint.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/export_options.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// What every run task of one export shares.
struct ExportContext {
    WandbClient client;
    // The --output folder, held open: the project's and the runs' folders
    // below it are made and reached without following a link.
    HeldFolder output_dir;
    std::string entity;
    std::string project;
    std::shared_ptr<ExportCheckpoint> checkpoint;
    CancelFlag cancelled;
    std::shared_ptr<ProgressBar> progress;
    bool include_media = false;
};

// The error text of a task that did no work because of Ctrl-C.
inline constexpr std::string_view kCancelledRun = "cancelled";

// A W&B name used as one folder name: not empty, not "." or "..", no "/"
// and no NUL. Anything else could put files outside the output folder.
bool is_safe_folder_name(std::string_view name);
std::string unsafe_folder_name_error(std::string_view what, std::string_view name);

// A media path of W&B that stays inside the run folder: no ".." component,
// no NUL, not absolute.
bool is_safe_media_path(std::string_view name);

// Whether the stored phase has reached `stage` ("parquet" < "system_meta" <
// "media" < "finished"); false for anything unknown.
bool export_phase_reached(const std::optional<std::string>& stored, std::string_view stage);

// The phase the export of `project`'s run `run_name` into `output_dir` has
// reached, from the run's own checkpoint row (a row keyed by the run name
// alone is taken as its own, and re-keyed, only when no other project there
// has a run of that name). "finished" holds only while the run's run.json is
// in its folder; otherwise nothing is reached and the run is exported whole.
std::optional<std::string> stored_export_run_phase(ExportCheckpoint& checkpoint, const HeldFolder& output_dir,
                                                   std::string_view project, std::string_view run_name);

// Lower-cased; "crashed" reads "failed".
std::string normalize_wandb_run_state(std::string_view state);

// Whole seconds from `createdAt` to `heartbeatAt` when both carry a zone and
// the difference is positive.
std::optional<double> wandb_runtime_seconds(std::string_view created_at, const std::optional<std::string>& heartbeat_at);

// The summary's keys that do not begin with "_", in order: each is written
// as a metric definition {"name": key}. None for a summary that is no JSON
// object.
std::vector<std::string> metric_definitions_of(std::string_view summary);

// Every file below the folder `dir` of `base` as a path relative to
// `base`, symbolic links skipped (a link could lead outside the folder or
// round in a circle), `dir` itself reached without following one.
void collect_relative_file_paths(const HeldFolder& base, const std::filesystem::path& dir,
                                 std::vector<std::string>& out);

// The media stage: every "media/" file of the run into the run folder, its
// folders made without following a link. `run_state` is the run's state
// in its listing.
boost::asio::awaitable<Result<std::vector<std::string>>> export_wandb_run_media(WandbClient client, std::string entity,
                                                                                std::string project,
                                                                                std::string run_name,
                                                                                std::string run_state,
                                                                                HeldFolder run_dir,
                                                                                std::shared_ptr<ExportCheckpoint> checkpoint);

boost::asio::awaitable<Status> export_wandb_run(const WandbRun& run, const ExportContext& ctx);

// The body of one run's task: "cancelled" when Ctrl-C came first; a failure
// is stored as the run's "error" phase. The permit goes back at the end.
boost::asio::awaitable<Status> export_wandb_run_task(WandbRun run, SemaphorePermit permit,
                                                     std::shared_ptr<const ExportContext> ctx);

}  // namespace velmora
