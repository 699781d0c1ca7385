#pragma once
// Run discovery: turns a claimed job into the ordered list of W&B runs to
// import. Pages through each project's runs, keeps those the job names,
// asks the control plane what became of earlier imports (skip, replace,
// retry), registers the remaining runs as queued, and reports its counts
// as job events. Stops paging as soon as the job's cancel flag is raised.

#include <utility>

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"
#include "export_wandb/client.hpp"
#include "import_job/client.hpp"
#include "import_job/discovered_run.hpp"
#include "import_job/job_flags.hpp"
#include "import_job/records.hpp"

namespace velmora {

// Runs looked up per "lookup-existing-runs" request.
inline constexpr std::size_t kLookupChunk = 100;

// `config.entity` is the entity the runs are listed from. On cancellation
// the runs found so far; on any failure an error and nothing.
boost::asio::awaitable<Result<std::vector<DiscoveredRun>>> plan_import_job_runs(ControlPlaneClient control_plane,
                                                                                WandbClient wandb,
                                                                                ClaimedJobConfig config,
                                                                                JobFlag cancel);

}  // namespace velmora
