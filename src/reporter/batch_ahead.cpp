#include "reporter/batch_ahead.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>

#include "cloud/run_writes.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

namespace {

// About what the loop takes to write a large batch itself.
constexpr auto kLongestWait = std::chrono::milliseconds(5);

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_entry(const ScalarChunk& a, const ScalarChunk& b) {
    return a.step == b.step && same_bits(a.time, b.time) && a.rows == b.rows && a.bytes == b.bytes &&
           same_bits(a.values, b.values) && (a.names.same_list(b.names) || a.names == b.names);
}

bool same_entry(const HistogramRecord& a, const HistogramRecord& b) {
    return a.step == b.step && same_bits(a.time, b.time) && a.bytes == b.bytes && a.name == b.name &&
           a.counts == b.counts && same_bits(a.bin_edges, b.bin_edges);
}

// The first entries of `buffered` are exactly `written`.
template <class Entries>
bool starts_with(const Entries& buffered, const Entries& written) {
    if (buffered.size() < written.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (!same_entry(buffered[i], written[i])) return false;
    return true;
}

// The last batch written ahead, once it went out: the next one is written
// into its buffers. Growing fresh ones on the pool would copy the body
// over and over under the heap's lock, which the loop shares (the reporter
// runs on one heap).
thread_local std::shared_ptr<BatchAhead> spare;

std::shared_ptr<BatchAhead> fresh_batch_ahead() {
    // The pool's task may still hold its reference for a moment after it
    // finished.
    if (!spare || spare.use_count() != 1) return std::make_shared<BatchAhead>();
    std::shared_ptr<BatchAhead> ahead = std::move(spare);
    spare.reset();
    ahead->body = Json();
    ahead->written = false;
    return ahead;
}

}  // namespace

void recycle_batch_ahead(std::shared_ptr<BatchAhead> used) { spare = std::move(used); }

void write_batch_ahead(const std::string& run_id, RunState& state, const BatchLimits& limits) {
    if (state.batch_ahead || !state.storage_key || !state.flush_ledger.unconfirmed) return;
    const InflightBatch& in_flight = *state.flush_ledger.unconfirmed;
    const auto chunk_from = static_cast<std::size_t>(in_flight.scalar_chunks);
    const auto histogram_from = static_cast<std::size_t>(in_flight.histogram_records);
    if (chunk_from > state.scalar_chunks.size() || histogram_from > state.histograms.size()) return;
    if (!batch_limits_reached(state.scalar_chunks, state.histograms, limits, chunk_from, histogram_from)) return;
    const BatchTally tally = cut_batch(state.scalar_chunks, state.histograms, limits, chunk_from, histogram_from);
    if (tally.empty()) return;

    auto ahead = fresh_batch_ahead();
    ahead->epoch = state.epoch;
    ahead->generation = state.generation;
    ahead->storage_key = *state.storage_key;
    ahead->tally = tally;
    const auto chunks_at = state.scalar_chunks.begin() + static_cast<std::ptrdiff_t>(chunk_from);
    ahead->chunks.assign(chunks_at, chunks_at + static_cast<std::ptrdiff_t>(tally.chunks));
    const auto histograms_at = state.histograms.begin() + static_cast<std::ptrdiff_t>(histogram_from);
    ahead->histograms.assign(histograms_at, histograms_at + static_cast<std::ptrdiff_t>(tally.histograms));

    std::promise<void> finished;
    ahead->done = finished.get_future();
    boost::asio::post(blocking_pool(), [ahead, run_id, finished = std::move(finished)]() mutable {
        try {
            const BatchTally& t = ahead->tally;
            const BatchCounts counts{t.chunks, t.scalar_rows, t.scalar_bytes, t.histograms, t.histogram_bytes};
            ahead->writer.keep_rows(true);
            ahead->writer.write(run_id, ahead->storage_key, ahead->generation, ahead->chunks, ahead->chunks.size(),
                                ahead->histograms, ahead->histograms.size(), counts);
            ahead->body = build_ingest_batch_body(ahead->writer, run_id, ahead->generation, counts);
            ahead->written = true;
        } catch (const std::exception& e) {
            // The loop writes the batch itself.
            log::debug("velmora::reporter", "Writing a batch ahead failed: {}", e.what());
        }
        finished.set_value();
    });
    state.batch_ahead = std::move(ahead);
}

std::shared_ptr<BatchAhead> take_batch_ahead(RunState& state, const BatchTally& tally) {
    std::shared_ptr<BatchAhead> ahead = std::move(state.batch_ahead);
    state.batch_ahead.reset();
    if (!ahead) return nullptr;
    if (ahead->epoch != state.epoch || ahead->generation != state.generation || !state.storage_key ||
        ahead->storage_key != *state.storage_key || !(ahead->tally == tally))
        return nullptr;
    if (!starts_with(state.scalar_chunks, ahead->chunks) || !starts_with(state.histograms, ahead->histograms))
        return nullptr;
    // Still being written: what is left of it is less than writing it anew,
    // unless the pool is held up by other work.
    if (ahead->done.wait_for(kLongestWait) != std::future_status::ready) return nullptr;
    return ahead->written ? ahead : nullptr;
}

}  // namespace velmora
