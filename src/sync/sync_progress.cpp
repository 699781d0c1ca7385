/*
 * Turns counts of landed batches and rows into a progress bar's text and position. The rate is an
 * average since the object was constructed, not the speed of the latest batch.
 */
#include "sync/sync_progress.hpp"

#include <fmt/format.h>

namespace velmora {

std::string sync_progress_message(std::uint64_t batches_sent, std::uint64_t batches_total,
                                  std::uint64_t rows_sent, std::chrono::steady_clock::duration elapsed) {
    std::string text = fmt::format("rows, batch {}/{}", batches_sent, batches_total);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Leaves the rate out before the first batch and avoids dividing by zero elapsed time; 36000
    // rows in 3 seconds give "12000 rows/s".
    if (batches_sent > 0 && seconds > 0.0)
        text += fmt::format(", {:.0f} rows/s", static_cast<double>(rows_sent) / seconds);
    return text;
}

SyncProgress::SyncProgress(ProgressTarget target, std::uint64_t rows, std::uint64_t batches)
    : bar_(target, rows), batches_total_(batches) {
    // A run with no rows to send shows nothing.
    if (rows > 0) bar_.set_message(sync_progress_message(0, batches_total_, 0, {}));
}

void SyncProgress::batch_sent(std::uint64_t rows) {
    // With no visible bar the counters stay still too, as only the message uses them.
    if (!bar_.visible()) return;
    ++batches_sent_;
    rows_sent_ += rows;
    // One redraw per batch: the message carries the new position too.
    bar_.set_message(sync_progress_message(batches_sent_, batches_total_, rows_sent_,
                                           std::chrono::steady_clock::now() - started_));
    bar_.inc(rows);
}

}  // namespace velmora
