/*
 * Keeps only confirmed entries in the in-memory list; the batch about to be posted is added to a
 * copy, so a post that fails never enters the list.
 */
#include "sync/replay_handover.hpp"

#include <utility>

namespace velmora {

ReplayHandover::ReplayHandover(HeldFolder run_dir, InflightBatches earlier)
    : run_dir_(std::move(run_dir)), file_(std::move(earlier)) {}

Status ReplayHandover::before_post(const std::string& storage_key, std::string_view body_text) {
    InflightBatches file = file_;
    InflightBatch out;
    out.storage_key = storage_key;
    file.batches.push_back(std::move(out));
    return write_inflight_batches(run_dir_, file, body_text);
}

void ReplayHandover::confirmed(const InflightBatch& batch, InflightBatch::Replayed records) {
    // The first confirmation appends this replay's own entry and later ones merge into it, leaving
    // the entries of earlier replayers untouched.
    if (!has_entry_) {
        file_.batches.emplace_back();
        has_entry_ = true;
    }
    file_.batches.back().add_replayed(batch, records);
}

Status ReplayHandover::settle() {
    return write_inflight_batches(run_dir_, file_);
}

}  // namespace velmora
