#pragma once
// One W&B run that a job has planned to import: what the Runs listing said
// about it, where it was listed, and the platform id it is imported under.
// Discovery makes them; each run task later owns one.

#include <string>

#include "export_wandb/wandb_records.hpp"

namespace velmora {

struct DiscoveredRun {
    WandbRun run;
    // The W&B project the run was listed under.
    std::string source_project;
    // The imported-run id, or the id the control plane asked to reuse.
    std::string external_id;
    // An earlier import failed part-way: clear it before importing again.
    bool retry_failed_import = false;
    // An earlier import is complete but stale: clear it and replace it.
    bool replace_existing_import = false;
};

}  // namespace velmora
