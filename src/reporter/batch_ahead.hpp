#pragma once
// While one batch is in flight, the body of the batch behind it is written
// ahead on the blocking pool: when the service confirms the first, the
// second goes out without the loop formatting and hashing its rows in
// between. A body written ahead is used only when the front of the buffers
// then holds exactly the entries it was written from (compared bit for
// bit) under the same run state, key and generation, so what goes out is
// byte for byte the body the loop would have written, batch ids included.
// Otherwise it is dropped and the loop writes the batch itself.

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "cloud/batch_body.hpp"
#include "cloud/batcher.hpp"
#include "common/json_write.hpp"

namespace velmora {

struct RunState;

struct BatchAhead {
    // What it was written from.
    std::uint64_t epoch = 0;
    std::uint32_t generation = 0;
    std::string storage_key;
    BatchTally tally;
    ScalarChunks chunks;
    HistogramRecords histograms;
    // Written on the pool; read only once `done` is ready.
    BatchBodyWriter writer;
    Json body;
    bool written = false;
    std::future<void> done;
};

// Starts writing the batch behind the unconfirmed one, when the entries
// behind it already reach the batch limits (so that later arrivals cannot
// change where it ends) and no batch is being written ahead. Copies the
// entries it needs: the loop keeps changing the buffers meanwhile.
void write_batch_ahead(const std::string& run_id, RunState& state, const BatchLimits& limits);

// The batch written ahead, when it is exactly the batch `tally` cuts from
// the front of the buffers now (waiting for the pool to finish it); none
// otherwise. Either way the state no longer holds it.
std::shared_ptr<BatchAhead> take_batch_ahead(RunState& state, const BatchTally& tally);

// Hands a used batch back (its writer holding the loop's previous buffers),
// so that the next batch written ahead reuses them.
void recycle_batch_ahead(std::shared_ptr<BatchAhead> used);

}  // namespace velmora
