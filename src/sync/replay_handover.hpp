#pragma once
// What a replay of the log keeps in `.velmora-inflight-batches.json` while
// it sends, so that whoever replays the log next (a reporter of the run or
// another sync) neither loses nor sends twice a batch this one had out when
// it ended, however it ended: the entries an earlier replayer left (all
// confirmed by now), one entry for the batches the service confirmed to
// this replay, and the body being posted. Each write holds at most one
// body, so it stays small however long the log.

#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "sync_state/inflight_batch.hpp"

namespace velmora {

class ReplayHandover {
public:
    // `earlier`: the file as the earlier replayer left it, with the batch
    // this replay sent again already marked confirmed.
    ReplayHandover(HeldFolder run_dir, InflightBatches earlier);

    // On disk before it is posted: `body_text`, the compact JSON of the
    // batch exactly as it is posted, as the last (unconfirmed) entry, behind
    // this replay's entry, which already holds the batch confirmed before.
    Status before_post(const std::string& storage_key, std::string_view body_text);
    // The service confirmed `batch`, with which this replay has carried
    // `records` from the first record no earlier entry carried. On disk
    // with the next before_post, or settle.
    void confirmed(const InflightBatch& batch, InflightBatch::Replayed records);
    // Writes the file with no batch out.
    Status settle();

private:
    HeldFolder run_dir_;
    InflightBatches file_;
    bool has_entry_ = false;  // this replay's entry is the last of file_
};

}  // namespace velmora
