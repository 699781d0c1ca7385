#pragma once
// Where the run directories of a project live: the folder that `sync --all`
// scans.

#include <filesystem>

#include "common/result.hpp"

namespace velmora {

// VELMORA_RUN_DATA_DIR when it names an existing path; otherwise the nearest
// `.velmora` folder found from the working directory upwards.
Result<std::filesystem::path> find_run_data_dir();

}  // namespace velmora
