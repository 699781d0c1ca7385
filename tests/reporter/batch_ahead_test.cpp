#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "cloud/batch_body.hpp"
#include "reporter/batch_ahead.hpp"
#include "reporter/flush.hpp"
#include "reporter/task_fixture.hpp"

namespace velmora {
namespace {

using BatchAheadTest = testing::TaskTest;

// The body the loop itself writes for the front of the buffers as they are.
std::string written_now(const RunState& s, const BatchLimits& limits) {
    const BatchTally t = cut_batch(s.scalar_chunks, s.histograms, limits);
    BatchBodyWriter writer;
    return std::string(writer.write("r1", *s.storage_key, s.generation, s.scalar_chunks, t.chunks, s.histograms,
                                    t.histograms,
                                    BatchCounts{t.chunks, t.scalar_rows, t.scalar_bytes, t.histograms,
                                                t.histogram_bytes}));
}

// While the first batch is out, the one behind it is written ahead; the
// drain then posts every body byte for byte as the loop would write it.
TEST_F(BatchAheadTest, ADrainPostsTheBodiesTheLoopWouldWrite) {
    ctx_.limits = BatchLimits{4, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 10; ++i) add_chunk(i, {i * 0.5, -0.0}, {"a", "b"});
    std::vector<std::string> expected;
    RunState copy = *state_;
    for (int b = 0; b < 3; ++b) {
        expected.push_back(written_now(copy, ctx_.limits));
        trim_flushed_buffers(copy.scalar_chunks, copy.histograms,
                             cut_batch(copy.scalar_chunks, copy.histograms, ctx_.limits).chunks, 0);
    }
    spawn_batch_flush("r1", dir_, ctx_.limits, *state_, env_);
    ASSERT_NE(state_->batch_ahead, nullptr);
    EXPECT_EQ(state_->batch_ahead->tally.chunks, 2u);  // two messages of two rows
    pump();
    ASSERT_GE(ingest_->batches.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(json_compact(ingest_->batches[b]), expected[b]) << b;
}

// Nothing is written ahead unless what is behind the batch out fills a
// batch already: later rows would change where the next one ends.
TEST_F(BatchAheadTest, NothingIsWrittenAheadOfAPartialBatch) {
    ctx_.limits = BatchLimits{3, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 5; ++i) add_chunk(i, {1.0});
    spawn_batch_flush("r1", dir_, ctx_.limits, *state_, env_);
    EXPECT_EQ(state_->batch_ahead, nullptr);
}

// A body written ahead is taken only while the buffers' front holds exactly
// what it was written from, under the same state, key and generation; after
// any change the loop writes the batch anew.
TEST_F(BatchAheadTest, ItIsTakenOnlyForAnUnchangedFront) {
    const std::vector<std::pair<const char*, std::function<void(RunState&, BatchLimits&)>>> changes = {
        {"nothing", [](RunState&, BatchLimits&) {}},
        {"a value's sign", [](RunState& s, BatchLimits&) { s.scalar_chunks[0].values[0] = -0.0; }},
        {"a value to NaN", [](RunState& s, BatchLimits&) { s.scalar_chunks[1].values[0] = -std::nan(""); }},
        {"a step", [](RunState& s, BatchLimits&) { s.scalar_chunks[1].step += 100; }},
        {"a time", [](RunState& s, BatchLimits&) { s.scalar_chunks[2].time += 0.001; }},
        {"the names", [](RunState& s, BatchLimits&) { s.scalar_chunks[0].names = SharedNames{"z"}; }},
        {"the generation", [](RunState& s, BatchLimits&) { s.generation += 1; }},
        {"the storage key", [](RunState& s, BatchLimits&) { s.storage_key = "sk2"; }},
        {"the limits", [](RunState&, BatchLimits& l) { l.max_batch_rows = 2; }},
        {"the run state", [](RunState& s, BatchLimits&) { s.epoch += 1; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        BatchLimits limits{3, 1 << 20, 32, 1 << 20};
        for (int i = 0; i < 9; ++i) add_chunk(i, {0.0});
        ingest_->batch_outcomes = {false};
        spawn_batch_flush("r1", dir_, limits, *state_, env_);
        ASSERT_NE(state_->batch_ahead, nullptr);
        state_->batch_ahead->done.wait();
        // The first batch confirmed: its rows leave the front.
        trim_flushed_buffers(state_->scalar_chunks, state_->histograms,
                             state_->flush_ledger.unconfirmed->scalar_chunks, 0);
        state_->flush_ledger.unconfirmed.reset();
        change(*state_, limits);
        const BatchTally tally = cut_batch(state_->scalar_chunks, state_->histograms, limits);
        const std::string now = written_now(*state_, limits);
        auto ahead = take_batch_ahead(*state_, tally);
        EXPECT_EQ(state_->batch_ahead, nullptr);
        if (std::string_view(what) == "nothing") {
            ASSERT_NE(ahead, nullptr);
            EXPECT_EQ(ahead->writer.text(), now);
            EXPECT_EQ(json_compact(ahead->body), now);
        } else {
            EXPECT_EQ(ahead, nullptr);
        }
        pump();
    }
}

}  // namespace
}  // namespace velmora
