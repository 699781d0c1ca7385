#include "sync_state/replaced_files.hpp"

#include <string>

#include "files/atomic_file.hpp"
#include "config/reporter_settings.hpp"
#include "sync_state/run_files.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;

std::vector<fs::path> sweep_replacement_litter(const HeldFolder& run_dir, std::string_view run_id) {
    // The run's own files that stand in its folder itself; its metadata is
    // swept with the SDK's files below.
    std::vector<std::string> in_run;
    for (const fs::path& name : acted_on_run_files(run_id))
        if (!name.has_parent_path()) in_run.push_back(name.string());
    const std::vector<std::string> in_files = {
        fs::path(kMetadataFile).filename().string(),
        fs::path(kSummaryFile).filename().string(),
        fs::path(kConfigJsonFile).filename().string(),
    };
    std::vector<fs::path> removed;
    for (std::string& name : sweep_left_siblings(run_dir, in_run)) removed.emplace_back(std::move(name));
    // `files` is the SDK's: reached from the run folder as every file in it
    // is, and left alone when it is not there or is refused.
    if (auto files = run_dir.open_folder(fs::path(kMetadataFile).parent_path()))
        for (std::string& name : sweep_left_siblings(*files, in_files))
            removed.push_back(fs::path(kMetadataFile).parent_path() / name);
    return removed;
}

}  // namespace velmora
