#pragma once
// Reading back the `run.json` manifest that the W&B export writes (the
// record itself is the export's). The reader is lenient where the writer is
// fixed (member order, optional members, unknown members) and strict where a
// wrong value would mislead the import (types, duplicates, missing members),
// with messages that point at the line and column where reading stopped.
// The file is read in place: W&B's values in it (config, summary, system
// metadata, metric definitions) are checked, never built into a tree.

#include <memory>
#include <string>
#include <string_view>

#include "json/json_view.hpp"
#include "basics/result.hpp"
#include "export_wandb/run_manifest.hpp"

namespace velmora {

// Reads the complete text of a `run.json`: the record's own members. Errors
// end in " at line L column C".
Result<RunManifest> read_run_manifest(std::string_view text);

// The same record, with W&B's values in the view of the text: what an
// upload reads of a run, held only while it reads them.
struct RunManifestValues {
    RunManifest manifest;
    std::unique_ptr<JsonView> view;
    JsonNode config;
    JsonNode summary;
    JsonNode system;
};
Result<RunManifestValues> read_run_manifest_values(std::string text);

}  // namespace velmora
