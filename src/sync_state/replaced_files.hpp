#pragma once
// The files velmora replaces whole in a run folder and its `files` folder,
// and the sweep of what a writer of one killed between naming and renaming
// left beside it (atomic_file.hpp): the next write of such a name removes
// its litter, but a run that ended may never write it again, so the sync
// that holds the run's lock sweeps them all.

#include <filesystem>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"

namespace velmora {

// Removes the siblings killed writers left of the run's log (`run-<run
// id>.velmora`, replaced on compaction), its state files, `init.status`,
// `socket.path`, and the metadata, summary and `config.json` below
// `files`; only under the rules of the next write of each. The paths
// removed, below the run folder.
std::vector<std::filesystem::path> sweep_replacement_litter(const HeldFolder& run_dir, std::string_view run_id);

}  // namespace velmora
