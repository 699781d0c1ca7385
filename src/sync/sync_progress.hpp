#pragma once
// Progress of a run's row replay on standard error: rows and batches sent
// of the total, with the rate, redrawn in place. A long backlog otherwise
// goes out in silence for minutes. Drawn only where ProgressBar draws (a
// terminal that welcomes it); elsewhere nothing is added to the output.

#include <chrono>
#include <cstdint>
#include <string>

#include "console/progress.hpp"

namespace velmora {

// "batch 3/334, 12000 rows/s": what follows the row counts on the bar.
std::string sync_progress_message(std::uint64_t batches_sent, std::uint64_t batches_total,
                                  std::uint64_t rows_sent, std::chrono::steady_clock::duration elapsed);

class SyncProgress {
public:
    SyncProgress(ProgressTarget target, std::uint64_t rows, std::uint64_t batches);

    // One batch of `rows` rows landed.
    void batch_sent(std::uint64_t rows);

private:
    ProgressBar bar_;
    std::uint64_t batches_total_;
    std::uint64_t batches_sent_ = 0;
    std::uint64_t rows_sent_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace velmora
