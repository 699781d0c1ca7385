#include "sync/sync_all.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "console/output.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"
#include "config/reporter_settings.hpp"
#include "sync/log_target.hpp"
#include "sync_state/socket_folder.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

bool is_run_dir_name(const std::string& name) { return is_valid_utf8(name) && name.starts_with("run-"); }

// A run passed over for what stands in it, named, where the user would
// otherwise never learn of it.
void skip_run(const Error& why, SyncAllTally& tally) {
    write_line(stderr, visible_text("Skipping " + why.display()));
    ++tally.skipped;
}

}  // namespace

awaitable<Result<SyncAllTally>> sync_all_runs(HeldFolder folder, const SyncIngestFactory& make_ingest) {
    // The folder found by its rule, held since it was judged; each run
    // folder is reached from it as the scan meets it.
    auto names = folder.list();
    if (!names) co_return file_error(names.error(), "read", folder.path().string());

    SyncAllTally tally;
    SocketBases socket_bases(socket_fallback_paths());
    for (const auto& name : *names) {
        if (!is_run_dir_name(name)) continue;
        auto run = folder.open_folder(name, Open::ScannedEntry);
        if (!run) {
            // Another user's link or folder: named, and nothing where it
            // leads is touched. Anything else that is no folder is no run.
            if (!run.error().is_os()) skip_run(run.error(), tally);
            continue;
        }
        // Only a folder that holds its metadata is a run (a stat of what is
        // there, as the sync of the folder then reads it or refuses it,
        // naming why); another user's folder on the way to it is named.
        if (auto metadata = run->stat(kMetadataFile, Open::LastLinkFollowed); !metadata) {
            if (!metadata.error().is_os()) skip_run(metadata.error(), tally);
            continue;
        }
        auto outcome = co_await sync_run_dir(*run, make_ingest, socket_bases);
        if (!outcome) {
            log::warn(kSyncLog, "Failed to sync {}: {}", name, outcome.error().display());
            ++tally.failed;
        } else if (is_skip(*outcome)) {
            ++tally.skipped;
        } else {
            ++tally.synced;
        }
    }
    co_return tally;
}

}  // namespace velmora
