#include <set>

#include <gtest/gtest.h>

#include "files/read_file.hpp"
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
        for (const auto& c : state_->buffers.chunks())
            ASSERT_TRUE(wal_->append_wal_record(encode_wal_scalar_record(c)).ok());

        const BatchLimits two{2, 1 << 20, 32, 1 << 20};
        ASSERT_TRUE(next_batch("r1", *state_, two));
        InflightBatch first = *state_->flush.ledger.unconfirmed;
        state_->flush.ledger.unconfirmed.reset();
        first.confirmed = true;
        state_->buffers.trim_front(2, 0);
        const BatchLimits one{1, 1 << 20, 32, 1 << 20};
        const InflightBatch* second = next_batch("r1", *state_, one);
        ASSERT_TRUE(second);
        old_unconfirmed_ = second->body;
        ASSERT_TRUE(write_inflight_batches(run_dir(), {"r1", {first, *second}}).ok());
        state_.emplace();  // the new reporter starts with nothing
    }
    Json old_unconfirmed_;
};

TEST_F(WalBacklogTest, ConfirmedRowsSkippedUnansweredBatchFirstRestAfter) {
    auto loaded = load_wal_backlog(run_dir(), "run-r1.velmora", "r1", kBufferedBytesCap, 64);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->skipped_chunks, 2u);
    ASSERT_EQ(loaded->buffers.chunks().size(), 3u);  // steps 3, 4, 5
    EXPECT_EQ(loaded->buffers.chunks().front().step, 3u);
    ASSERT_TRUE(loaded->ledger.unconfirmed);
    EXPECT_EQ(loaded->ledger.unconfirmed->scalar_chunks, 1u);
    EXPECT_EQ(loaded->ledger.uncompacted.size(), 1u);

    // The new run: registered, one new message of its own.
    state_->registration.registered_as(state_->registration.generation(), "sk");
    state_->metric_names = {"a"};
    add_chunk(6, {6.0});
    attach_wal_backlog(*state_, std::move(loaded).value());
    ASSERT_EQ(state_->buffers.chunks().size(), 4u);
    EXPECT_TRUE(testing::totals_match_entries(state_->buffers));

    ctx_.limits = BatchLimits{100, 1 << 20, 32, 1 << 20};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 2u);
    EXPECT_EQ(json_compact(ingest_->batches[0]), json_compact(old_unconfirmed_));
    EXPECT_EQ(ingest_->batches[1].at("datapoints_tsv"),
              "sk\ta\t4\t4.000000\t1700000004.000\nsk\ta\t5\t5.000000\t1700000005.000\n"
              "sk\ta\t6\t6.000000\t1700000006.000\n");
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
}

TEST_F(WalBacklogTest, FirstCompactionKeepsTheEarlierRowsUntilConfirmed) {
    auto loaded = load_wal_backlog(run_dir(), "run-r1.velmora", "r1", kBufferedBytesCap, 64);
    ASSERT_TRUE(loaded.ok());
    state_->registration.registered_as(state_->registration.generation(), "sk");
    attach_wal_backlog(*state_, std::move(loaded).value());
    ASSERT_TRUE(rewrite_wal(*wal_, *state_).ok());
    auto records = load_wal_backlog(run_dir(), "run-r1.velmora", "r1", kBufferedBytesCap, 64);
    ASSERT_TRUE(records.ok());
    // The log still holds steps 3..5; the confirmed 1..2 are gone from it,
    // and the unanswered batch still covers step 3.
    EXPECT_EQ(records->skipped_chunks, 0u);
    ASSERT_EQ(records->buffers.chunks().size(), 3u);
    EXPECT_EQ(records->buffers.chunks().front().step, 3u);
    ASSERT_TRUE(records->ledger.unconfirmed);
    EXPECT_EQ(records->ledger.unconfirmed->scalar_chunks, 1u);
}

TEST_F(WalBacklogTest, MissingLogGivesNothing) {
    auto loaded = load_wal_backlog(run_dir(), "run-other.velmora", "r1", kBufferedBytesCap, 64);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->empty());
}

// A leftover log longer than the cap: steps 1..3 that no batch carried (an
// earlier run state's), a confirmed batch of steps 4..5, a batch of steps
// 6..7 posted without an answer, then steps 8..30. Only a cap's worth is
// loaded; the batches' rows are still found behind the cap, the unanswered
// batch goes first unchanged, and every step lands once, also when this
// reporter dies halfway and a third one picks the run up.
class BoundedBacklogTest : public testing::TaskTest {
protected:
    static constexpr std::uint64_t kLastStep = 30;

    void SetUp() override {
        TaskTest::SetUp();
        state_->metric_names = {"a"};
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_init_record(*state_)).ok());
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_metric_names_record({"a"})).ok());
        for (std::uint64_t s = 1; s <= kLastStep; ++s) add_chunk(s, {s * 1.0});
        for (const auto& c : state_->buffers.chunks())
            ASSERT_TRUE(wal_->append_wal_record(encode_wal_scalar_record(c)).ok());
        one_row_ = state_->buffers.chunks().front().bytes;

        const BatchLimits two{2, 1 << 20, 32, 1 << 20};
        state_->buffers.trim_front(3, 0);
        ASSERT_TRUE(next_batch("r1", *state_, two));
        InflightBatch confirmed = *state_->flush.ledger.unconfirmed;
        state_->flush.ledger.unconfirmed.reset();
        confirmed.confirm();
        state_->buffers.trim_front(2, 0);
        const InflightBatch* unanswered = next_batch("r1", *state_, two);
        ASSERT_TRUE(unanswered);
        unanswered_ = unanswered->body;
        ASSERT_TRUE(write_inflight_batches(run_dir(), {"r1", {confirmed, *unanswered}}).ok());
        ctx_.limits = two;
        ctx_.buffer_cap = 2 * one_row_;
    }

    // A new reporter of the run: a fresh registered state with the backlog.
    WalBacklog start_reporter() {
        auto loaded = load_wal_backlog(run_dir(), "run-r1.velmora", "r1", ctx_.buffer_cap, 8);
        EXPECT_TRUE(loaded.ok()) << loaded.error().display();
        state_.emplace();
        state_->epoch = 1;
        state_->registration.registered_as(2, "sk");
        state_->metric_names = {"a"};
        return loaded.ok() ? std::move(loaded).value() : WalBacklog{};
    }

    void drain() {
        for (int i = 0; i < 100 && (!state_->buffers.chunks().empty() || state_->flush.ledger.unconfirmed ||
                                    state_->spill.active());
             ++i) {
            spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
            pump();
            most_buffered_ = std::max(most_buffered_, state_->buffers.bytes());
        }
    }

    // Steps delivered, a batch posted again under its own id counted once.
    std::vector<std::uint64_t> delivered_steps() const {
        std::vector<std::uint64_t> steps;
        std::set<std::string> ids;
        for (const auto& b : ingest_->batches) {
            if (!ids.insert(b.at("datapoints_batch_id").get<std::string>()).second) continue;
            const auto tsv = b.at("datapoints_tsv").get<std::string>();
            for (std::size_t at = 0; at < tsv.size(); at = tsv.find('\n', at) + 1) {
                const auto step_at = tsv.find('\t', tsv.find('\t', at) + 1) + 1;
                steps.push_back(std::stoull(tsv.substr(step_at, tsv.find('\t', step_at) - step_at)));
            }
        }
        return steps;
    }

    static std::vector<std::uint64_t> expected_steps() {
        std::vector<std::uint64_t> steps{6, 7, 1, 2, 3};
        for (std::uint64_t s = 8; s <= kLastStep; ++s) steps.push_back(s);
        return steps;
    }

    std::uint64_t one_row_ = 0;
    std::uint64_t most_buffered_ = 0;
    Json unanswered_;
};

TEST_F(BoundedBacklogTest, LoadsACapsWorthAndFindsTheBatchesBehindIt) {
    WalBacklog backlog = start_reporter();
    EXPECT_EQ(backlog.skipped_chunks, 2u);
    // Steps 6..7 for the batch sent again, then steps 1..2: the cap.
    ASSERT_EQ(backlog.buffers.chunks().size(), 4u);
    EXPECT_EQ(backlog.buffers.chunks()[0].step, 6u);
    EXPECT_EQ(backlog.buffers.chunks()[2].step, 1u);
    ASSERT_TRUE(backlog.ledger.unconfirmed);
    EXPECT_EQ(backlog.ledger.unconfirmed->scalar_chunks, 2u);
    ASSERT_TRUE(backlog.spill.active());
    EXPECT_EQ(backlog.spill.skipped_scalars.size(), 1u);  // steps 4..7, one run of records

    attach_wal_backlog(*state_, std::move(backlog));
    drain();
    ASSERT_FALSE(ingest_->batches.empty());
    EXPECT_EQ(json_compact(ingest_->batches.front()), json_compact(unanswered_));
    EXPECT_EQ(delivered_steps(), expected_steps());
    EXPECT_LE(most_buffered_, ctx_.buffer_cap + 2 * one_row_);
    EXPECT_FALSE(state_->spill.active());
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
}

TEST_F(BoundedBacklogTest, TheLogIsNotCompactedWhileItHoldsRowsTheSpillSkips) {
    attach_wal_backlog(*state_, start_reporter());
    const auto before = read_whole_file(dir_ / "run-r1.velmora");
    ASSERT_TRUE(before.ok());
    // A copy of the log from the spill on would keep steps 6..7, buffered at
    // the front, a second time, and the confirmed steps 4..5 unlisted.
    ASSERT_TRUE(compact_wal(*wal_, *state_).ok());
    EXPECT_EQ(*read_whole_file(dir_ / "run-r1.velmora"), *before);
    EXPECT_EQ(state_->flush.ledger.uncompacted.size(), 1u);
}

TEST_F(BoundedBacklogTest, AReporterThatDiesHalfwayLeavesWhatTheNextSendsOnce) {
    attach_wal_backlog(*state_, start_reporter());
    // Three batches land, the fourth fails; then the reporter is gone, its
    // log not compacted yet.
    ingest_->batch_outcomes = {true, true, true, false};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 4u);

    attach_wal_backlog(*state_, start_reporter());
    drain();
    EXPECT_EQ(delivered_steps(), expected_steps());
    EXPECT_FALSE(state_->spill.active());
}

}  // namespace
}  // namespace velmora
