#pragma once
// Where the run directories of a project live: the folder that `sync --all`
// scans.

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// VELMORA_RUN_DATA_DIR when it names an existing path, opened as a named
// folder; otherwise the nearest `.velmora` folder found from the working
// folder upwards, held from the descriptor it was judged on.
Result<HeldFolder> find_run_data_dir();

}  // namespace velmora
