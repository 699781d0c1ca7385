#include <gtest/gtest.h>

#include "reporter/flush.hpp"
#include "reporter/frame_logging.hpp"
#include "reporter/task_fixture.hpp"
#include "reporter/wal_backlog.hpp"
#include "sync_state/inflight_batch.hpp"
#include "wal/wal_records.hpp"

namespace velmora {
namespace {

// An earlier reporter's run directory: a log holding steps 1..5, a batch of
// steps 1..2 the service confirmed (the reporter died before compacting),
// and a batch of step 3 posted without an answer.
class WalBacklogTest : public testing::TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        state_->metric_names = {"a"};
        for (int i = 1; i <= 5; ++i) add_chunk(i, {i * 1.0});
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_init_record(*state_)).ok());
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_metric_names_record({"a"})).ok());
        for (const auto& c : state_->scalar_chunks)
            ASSERT_TRUE(wal_->append_wal_record(encode_wal_scalar_record(c)).ok());

        const BatchLimits two{2, 1 << 20, 32, 1 << 20};
        ASSERT_TRUE(next_batch("r1", *state_, two));
        InflightBatch first = *state_->flush_ledger.unconfirmed;
        state_->flush_ledger.unconfirmed.reset();
        first.confirmed = true;
        trim_flushed_buffers(state_->scalar_chunks, state_->histograms, 2, 0);
        const BatchLimits one{1, 1 << 20, 32, 1 << 20};
        const InflightBatch* second = next_batch("r1", *state_, one);
        ASSERT_TRUE(second);
        old_unconfirmed_ = second->body;
        ASSERT_TRUE(write_inflight_batches(inflight_batches_path(dir_), {"r1", {first, *second}}).ok());
        state_.emplace();  // the new reporter starts with nothing
    }
    Json old_unconfirmed_;
};

TEST_F(WalBacklogTest, ConfirmedRowsSkippedUnansweredBatchFirstRestAfter) {
    auto loaded = load_wal_backlog(dir_ / "run-r1.velmora", dir_, "r1");
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->skipped_chunks, 2u);
    ASSERT_EQ(loaded->chunks.size(), 3u);  // steps 3, 4, 5
    EXPECT_EQ(loaded->chunks.front().step, 3u);
    ASSERT_TRUE(loaded->ledger.unconfirmed);
    EXPECT_EQ(loaded->ledger.unconfirmed->scalar_chunks, 1u);
    EXPECT_EQ(loaded->ledger.uncompacted.size(), 1u);

    // The new run: registered, one new message of its own.
    state_->registered = true;
    state_->storage_key = "sk";
    state_->metric_names = {"a"};
    add_chunk(6, {6.0});
    attach_wal_backlog(*state_, std::move(loaded).value());
    ASSERT_EQ(state_->scalar_chunks.size(), 4u);

    ctx_.limits = BatchLimits{100, 1 << 20, 32, 1 << 20};
    spawn_batch_flush("r1", dir_, ctx_.limits, *state_, env_);
    pump();
    spawn_batch_flush("r1", dir_, ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 2u);
    EXPECT_EQ(json_compact(ingest_->batches[0]), json_compact(old_unconfirmed_));
    EXPECT_EQ(ingest_->batches[1].at("datapoints_tsv"),
              "sk\ta\t4\t4.000000\t1700000004.000\nsk\ta\t5\t5.000000\t1700000005.000\n"
              "sk\ta\t6\t6.000000\t1700000006.000\n");
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
}

TEST_F(WalBacklogTest, FirstCompactionKeepsTheEarlierRowsUntilConfirmed) {
    auto loaded = load_wal_backlog(dir_ / "run-r1.velmora", dir_, "r1");
    ASSERT_TRUE(loaded.ok());
    state_->registered = true;
    state_->storage_key = "sk";
    attach_wal_backlog(*state_, std::move(loaded).value());
    ASSERT_TRUE(rewrite_wal(*wal_, *state_).ok());
    auto records = load_wal_backlog(dir_ / "run-r1.velmora", dir_, "r1");
    ASSERT_TRUE(records.ok());
    // The log still holds steps 3..5; the confirmed 1..2 are gone from it,
    // and the unanswered batch still covers step 3.
    EXPECT_EQ(records->skipped_chunks, 0u);
    ASSERT_EQ(records->chunks.size(), 3u);
    EXPECT_EQ(records->chunks.front().step, 3u);
    ASSERT_TRUE(records->ledger.unconfirmed);
    EXPECT_EQ(records->ledger.unconfirmed->scalar_chunks, 1u);
}

TEST_F(WalBacklogTest, MissingLogGivesNothing) {
    auto loaded = load_wal_backlog(dir_ / "run-other.velmora", dir_, "r1");
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace velmora
