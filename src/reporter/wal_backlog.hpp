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

#include <filesystem>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "common/result.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

struct WalBacklog {
    ScalarChunks chunks;
    HistogramRecords histograms;
    FlushLedger ledger;
    std::size_t skipped_chunks = 0;      // already confirmed, not sent again
    std::size_t skipped_histograms = 0;

    bool empty() const {
        return chunks.empty() && histograms.empty() && !ledger.unconfirmed && ledger.uncompacted.empty();
    }
};

// Reads the log and the in-flight batch file as an earlier reporter left
// them. A missing log gives an empty backlog.
Result<WalBacklog> load_wal_backlog(const std::filesystem::path& wal_path,
                                    const std::filesystem::path& run_dir, const std::string& run_id);

// Puts the backlog in front of the run state's buffers and ledger.
void attach_wal_backlog(RunState& state, WalBacklog backlog);

}  // namespace velmora
