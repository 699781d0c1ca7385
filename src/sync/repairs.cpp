/*
 * Finishes snapshot and histogram writes left pending in a run folder, and tightens the
 * permissions of the run's logs. The two repairs send through the ingest client first and remove
 * the pending snapshot file only after success, so an error leaves it for another attempt. A file
 * that cannot be removed after a successful send is only warned about, since the data has already
 * arrived.
 */
#include "sync/repairs.hpp"

#include "logging/log.hpp"
#include "sync/log_target.hpp"
#include "sync_state/snapshot_fields.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<Status> repair_pending_histograms(SyncIngest& ingest, const std::string& run_id,
                                            const std::string& storage_key, const HeldFolder& run_dir,
                                            const BatchLimits& limits, SyncProgress* progress,
                                            const fs::path* log_to_empty) {
    CommittedReplayTaker taker{run_id, storage_key, limits, log_to_empty, kSyncLog, {}};
    // The callback holds the bare pointer, so `progress` must outlive the await below.
    if (progress != nullptr) taker.on_batch = [progress](std::uint64_t rows) { progress->batch_sent(rows); };
    auto completed = co_await complete_committed_histograms(ingest, run_dir, taker);
    if (!completed) co_return completed.error();
    // False means no replay was completed, so no snapshot was carried and the pending one must
    // stay on disk.
    if (!*completed) co_return ok_status();
    // The replay's snapshot carried the pending one.
    if (auto removed = remove_state_file(run_dir, kPendingSnapshotFile); !removed)
        log::warn(kSyncLog, "Snapshot synced for {}, but failed to clear pending snapshot state: {}", run_id,
                  removed.error().display());
    co_return ok_status();
}

// Gives false only when there is no pending snapshot. The caller chooses `send_whole` by whether
// rows are still to be sent: with rows to come, only fields that can safely be sent again go out.
awaitable<Result<bool>> repair_pending_snapshot(const std::string& run_id, const HeldFolder& run_dir,
                                                SyncIngest& ingest, bool send_whole) {
    auto read = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!read) co_return read.error();
    if (!*read) co_return false;
    // Refers into `read`, which lives in the coroutine frame and so stays valid across the awaits
    // below.
    const Json& snapshot = **read;

    if (send_whole) {
        auto sent = co_await ingest.post_snapshot(snapshot);
        if (!sent)
            co_return Error::msg(
                fmt::format("Failed to repair pending snapshot for {}: {}", run_id, sent.error().display()));
        if (auto removed = remove_state_file(run_dir, kPendingSnapshotFile); !removed)
            log::warn(kSyncLog, "Repaired pending snapshot for run {}, but failed to clear pending state: {}", run_id,
                      removed.error().display());
        log::info(kSyncLog, "Repaired pending snapshot for run {}", run_id);
        co_return true;
    }

    // Only part of the snapshot goes out here, so the file is kept. Removing it would lose the
    // remaining fields before the rows they belong with have landed.
    auto sent = co_await ingest.post_snapshot(idempotent_snapshot_fields(snapshot));
    if (!sent)
        co_return Error::msg(
            fmt::format("Failed to repair pending snapshot for {}: {}", run_id, sent.error().display()));
    log::info(kSyncLog,
              "Updated idempotent snapshot fields for run {}; pending snapshot retained on disk for later batch "
              "recovery",
              run_id);
    co_return true;
}

// Works through the side effect of opening: the handles are not read from, and nothing is returned
// to the caller.
void keep_others_from_writing_run_logs(const HeldFolder& run_dir) {
    // Opened only for the mode that opening with OwnerWritesOnly sets back.
    auto logs = run_dir.open_folder("logs", Open::OwnerWritesOnly);
    // A `logs` folder that cannot be opened ends the work without a message.
    if (!logs) return;
    for (const char* name : {"debug.log", "errors.log"}) {
        // One of a second name may be any file of the user's that someone
        // linked there: left as it is, the run synced all the same.
        auto opened = logs->open_file(name, Open::Read | Open::RegularOnly | Open::OwnerWritesOnly | Open::ActedOn);
        // System errors are passed over silently; other refusals are logged, and the loop still
        // goes on to the next log.
        if (!opened && !opened.error().is_os())
            log::warn(kSyncLog, "{}; it is left as it is", opened.error().display());
    }
}

}  // namespace velmora
