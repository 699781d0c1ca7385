#include "sync_state/replaced_files.hpp"

#include <string>

#include "files/atomic_file.hpp"
#include "config/reporter_settings.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/socket_folder.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;

std::vector<fs::path> sweep_replacement_litter(const HeldFolder& run_dir, std::string_view run_id) {
    const std::vector<std::string> in_run = {
        run_log_name(run_id),
        kPendingFinishFile,
        kPendingSnapshotFile,
        kHistogramsPreparedFile,
        kHistogramsCommittedFile,
        kRunConfigStateFile,
        kFinishRecordFileName,
        std::string(kInflightBatchesFileName),
        kInitStatusFile,
        std::string(kSocketPathFile),
    };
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
