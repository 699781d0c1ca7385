#pragma once
// Rows an earlier reporter of the same run directory left unconfirmed.
//
// A reporter started on a run whose write-ahead log still holds rows (a
// resumed run after a crash) would otherwise drop them at its first
// compaction, which rebuilds the log from memory. They are loaded once, at
// the run's first init, in front of the new rows, so that they are flushed
// and stay in the log until the service confirms them. The earlier
// reporter's in-flight batches are honoured: a batch it had posted without
// an answer is resent unchanged first, and the rows of batches the service
// had confirmed are not sent again.
//
// Memory stays bounded whatever the log's length: at most a cap's worth of
// its rows (and the rows of the batch sent again) are loaded; the rest
// waits in the log as a spill (reporter/wal_spill.hpp) that is read back in
// log order, passing over the records of those batches. The log is read a
// piece at a time, never whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "reporter/run_state.hpp"
#include "sync_state/log_record_window.hpp"

namespace velmora {

struct WalBacklog {
    MetricBuffers buffers;
    FlushLedger ledger;
    // Where the rows not loaded start, when the log held more than the cap.
    WalSpill spill;
    std::size_t skipped_chunks = 0;      // already confirmed, not sent again
    std::size_t skipped_histograms = 0;

    bool empty() const {
        return buffers.empty() && !ledger.unconfirmed && ledger.uncompacted.empty() &&
               !spill.active();
    }
};

// Reads the log and the in-flight batch file as an earlier reporter left
// them, loading rows up to `cap` bytes of point lines; `window` records
// (kBatchLookupWindow) are held while the batches' rows are looked for. A
// missing log gives an empty backlog.
// The log is `wal_name` in the run folder held open.
Result<WalBacklog> load_wal_backlog(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                    const std::string& run_id, std::uint64_t cap, std::size_t window);

// Puts the backlog in front of the run state's buffers and ledger.
void attach_wal_backlog(RunState& state, WalBacklog backlog);

}  // namespace velmora
