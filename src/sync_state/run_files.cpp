/*
 * Names the files of a run that are acted on, then checks those present against the acted-on rule
 * in list order, stopping at the first refusal.
 */
#include "sync_state/run_files.hpp"

#include <sys/stat.h>

#include <string>

#include "config/reporter_settings.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/socket_folder.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;

std::vector<fs::path> acted_on_run_files(std::string_view run_id) {
    return {
        run_log_name(run_id),
        kPendingFinishFile,
        kPendingSnapshotFile,
        kHistogramsPreparedFile,
        kHistogramsCommittedFile,
        kRunConfigStateFile,
        kFinishRecordFileName,
        fs::path(std::string(kInflightBatchesFileName)),
        kInitStatusFile,
        fs::path(std::string(kSocketPathFile)),
        kMetadataFile,
    };
}

Status judge_acted_on_files(const HeldFolder& run_dir, const std::vector<fs::path>& names) {
    for (const fs::path& name : names) {
        // This first look only sorts out names that are missing or not regular files.
        auto there = run_dir.stat(name);
        if (!there || !S_ISREG(there->st_mode)) continue;
        auto judged = run_dir.stat(name, Open::ActedOn);
        // System errors, such as a file vanishing between the two looks, are passed over; only a
        // refusal by the rule ends the pass.
        if (!judged && !judged.error().is_os()) return std::move(judged).take_error();
    }
    return ok_status();
}

}  // namespace velmora
