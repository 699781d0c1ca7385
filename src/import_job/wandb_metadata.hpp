#pragma once
// What the import job reads of a run's wandb-metadata.json: the file is
// read in place, and only the members the run's records take from it (the
// host, the git checkout, the start, the environment tags) become a
// document, so that a file of many values costs no tree of them.

#include "common/json_view.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora {

// A document with the members read_host_info, read_git_info,
// parse_started_at and build_env_and_tags take, where they hold what those
// readers take (a string, an integer gpu_count, a git object of strings);
// nothing when the file is no JSON object.
OptionalDoc wandb_metadata_fields(JsonNode metadata);

}  // namespace velmora
