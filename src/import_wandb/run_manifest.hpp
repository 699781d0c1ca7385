#pragma once
// Reading back the `run.json` manifest that the W&B export writes (the
// record itself is the export's). The reader is lenient where the writer is
// fixed (member order, optional members, unknown members) and strict where a
// wrong value would mislead the import (types, duplicates, missing members),
// with messages that point at the line and column where reading stopped.

#include <string_view>

#include "common/result.hpp"
#include "export_wandb/run_manifest.hpp"

namespace velmora {

// Reads the complete text of a `run.json`. Errors end in
// " at line L column C".
Result<RunManifest> read_run_manifest(std::string_view text);

}  // namespace velmora
