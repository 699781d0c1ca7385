#pragma once
// Runs of one export folder that would be imported under one platform run
// id. The legacy layout, and manifests without entity and node id, give
// "wandb-" + the W&B run id, and W&B run ids are unique within a project
// only (and often chosen by hand): two projects may each hold a run "abc".
// Imported, such runs would merge into one platform run, or one would pass
// for the other's finished import, or replace its points. None of them is
// imported; each fails with an error that names all their folders.

#include <map>
#include <string>
#include <vector>

#include "import_wandb/run_metadata.hpp"

namespace velmora {

// For each platform run id that more than one of `runs` maps to, the error
// those runs fail with.
std::map<std::string, std::string> shared_run_id_errors(const std::vector<WandbImportRun>& runs);

}  // namespace velmora
