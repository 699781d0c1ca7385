#pragma once
// What the reporter remembers of the batches it cut until the service has
// confirmed them and the log no longer holds their rows.

#include <optional>
#include <vector>

#include "sync_state/inflight_batch.hpp"

namespace velmora {

// The batches cut from the front of the buffers that the service has not
// confirmed, or whose rows the write-ahead log still holds; mirrored in
// `.velmora-inflight-batches.json`.
struct FlushLedger {
    // Cut and posted (or being posted) but not confirmed. A failed batch
    // stays here and is sent again byte for byte, before any newer rows, so
    // that its batch id lets the service drop it if the failed attempt had
    // in fact been applied.
    std::optional<InflightBatch> unconfirmed;
    // Confirmed, but the log still holds their rows until it is compacted.
    std::vector<InflightBatch> uncompacted;

    // The service accepted the unconfirmed batch: it joins the uncompacted
    // ones until the log no longer holds its rows.
    void confirm_unconfirmed();
};

}  // namespace velmora
