#include <sstream>

#include <gtest/gtest.h>

#include "cloud/ingest_replies.hpp"
#include "reporter/flush.hpp"
#include "reporter/task_fixture.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"

namespace velmora {
namespace {

using FlushTest = testing::TaskTest;

std::string scalar_tsv(const Json& body) { return body.at("datapoints_tsv").get<std::string>(); }

TEST_F(FlushTest, BacklogDrainsAsBatchesWithinTheLimitsInOrder) {
    ctx_.limits = BatchLimits{3, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 10; ++i) add_chunk(i, {static_cast<double>(i)});
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 3u);  // 3 + 3 + 3 at once; the tail of 1 waits for a tick
    // The log was compacted once the rest was small, not after every batch.
    EXPECT_TRUE(state_->flush.ledger.uncompacted.empty());
    ASSERT_EQ(state_->buffers.chunks().size(), 1u);
    EXPECT_TRUE(flush_tick_due(*state_, ctx_.limits));
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 4u);
    std::string all;
    for (const auto& b : ingest_->batches) {
        EXPECT_LE(b.at("scalar_row_count").get<int>(), 3);
        EXPECT_EQ(b.at("datapoints_batch_id"), ingest_batch_id("sk", "datapoints_raw", scalar_tsv(b)));
        all += scalar_tsv(b);
    }
    EXPECT_EQ(ingest_->batches.back().at("scalar_row_count"), 1);
    ScalarChunks expected;
    for (int i = 0; i < 10; ++i) {
        ScalarChunk c;
        c.names = {"a"};
        c.values = {static_cast<double>(i)};
        c.step = i;
        c.time = 1700000000.0 + i;
        expected.push_back(c);
    }
    EXPECT_EQ(all, build_scalar_rows_tsv("sk", expected, 10));
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
    EXPECT_EQ(state_->flush.rows(), 10u);
}

// The steps of a body's point lines, each once, in order.
std::vector<std::uint64_t> steps_in(const Json& body, const char* member) {
    std::vector<std::uint64_t> steps;
    if (!body.contains(member)) return steps;
    std::istringstream lines(body.at(member).get<std::string>());
    std::string key, name;
    std::uint64_t step = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::getline(fields, key, '\t');
        std::getline(fields, name, '\t');
        fields >> step;
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    return steps;
}

// The loop's check after each read of the socket, with answers arriving
// between reads: each batch goes as soon as the buffers reach a limit and no
// batch is out, cut by the limits, an oversized message alone.
TEST_F(FlushTest, EarlyFlushesAfterEachReadCutTheSameBatches) {
    ctx_.limits = BatchLimits{5, 1 << 20, 2, 1 << 20};
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    const std::size_t rows[] = {1, 3, 2, 4, 1, 1, 6, 2, 2, 1, 3, 1};
    for (std::uint64_t step = 1; step <= std::size(rows); ++step) {
        const std::size_t n = rows[step - 1];
        add_chunk(step, std::vector<double>(n, 0.5), std::vector<std::string>(names.begin(), names.begin() + n));
        if (step == 2 || step == 3 || step == 9) {
            auto h = buffered_histogram("sk", RecoveredHistogramRecord{"h", {0.0, 1.0}, {1}, step, 1.0, step});
            ASSERT_TRUE(h);
            state_->buffers.push_back(std::move(*h));
        }
        if (early_flush_due(*state_, ctx_.limits)) spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
        if (step == 3 || step == 4 || step == 8 || step == 12) pump();
    }
    using Steps = std::vector<std::uint64_t>;
    const std::vector<std::pair<Steps, Steps>> expected = {
        {{1, 2}, {2, 3}}, {{3}, {}}, {{4, 5}, {}}, {{6}, {}}, {{7}, {}}, {{8, 9, 10}, {9}}};
    std::vector<std::pair<Steps, Steps>> sent;
    for (const auto& b : ingest_->batches)
        sent.emplace_back(steps_in(b, "datapoints_tsv"), steps_in(b, "histograms_tsv"));
    EXPECT_EQ(sent, expected);
    // Four rows wait for a tick.
    EXPECT_FALSE(early_flush_due(*state_, ctx_.limits));
    EXPECT_EQ(state_->buffers.held().scalar_rows, 4u);
}

TEST_F(FlushTest, DrainCompactsOnlyOnceTheLogWouldHalve) {
    ctx_.limits = BatchLimits{3, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 12; ++i) add_chunk(i, {static_cast<double>(i)});
    ingest_->batch_outcomes = {true, false};  // stop the drain after one batch
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    // 3 flushed, 9 left: not compacted; the confirmed batch is listed in its
    // short form beside the failed one.
    ASSERT_EQ(state_->flush.ledger.uncompacted.size(), 1u);
    auto file = read_inflight_batches(run_dir());
    ASSERT_TRUE(file.ok() && file->has_value());
    ASSERT_EQ((*file)->batches.size(), 2u);
    EXPECT_TRUE((*file)->batches[0].confirmed);
    EXPECT_FALSE((*file)->batches[0].body.contains("datapoints_tsv"));
    EXPECT_FALSE((*file)->batches[1].confirmed);
}

TEST_F(FlushTest, DrainCompactsOnceConfirmedRowsAreTwiceTheRest) {
    ctx_.limits = BatchLimits{3, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 12; ++i) add_chunk(i, {static_cast<double>(i)});
    ingest_->batch_outcomes = {true, true, false};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    // 6 confirmed beside 6 left: not yet.
    ASSERT_EQ(state_->flush.ledger.uncompacted.size(), 2u);
    ingest_->batch_outcomes = {true};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    // 9 confirmed beside 3 left: compacted, and the last 3 followed.
    EXPECT_TRUE(state_->flush.ledger.uncompacted.empty());
    EXPECT_TRUE(state_->buffers.chunks().empty());
}

TEST_F(FlushTest, SummaryFileAndLedgerAreWrittenWhenTheDrainEnds) {
    ctx_.limits = BatchLimits{3, 1 << 20, 32, 1 << 20};
    state_->metric_stats["a"] = MetricStats{0.0, 4.0, 4.0, 5, 10.0};
    for (int i = 0; i < 5; ++i) add_chunk(i, {static_cast<double>(i)});
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    // One batch; the tail of 2 waits for a tick, and 3 confirmed rows are
    // not worth a compaction beside it.
    ASSERT_EQ(ingest_->batches.size(), 1u);
    ASSERT_EQ(state_->buffers.chunks().size(), 2u);
    EXPECT_EQ(read("files/velmora-summary.json"), summary_file_text(*state_));
    // With no batch after it, the file is written for the confirmation.
    auto file = read_inflight_batches(run_dir());
    ASSERT_TRUE(file.ok() && file->has_value());
    ASSERT_EQ((*file)->batches.size(), 1u);
    EXPECT_TRUE((*file)->batches[0].confirmed);
    EXPECT_FALSE((*file)->batches[0].body.contains("datapoints_tsv"));
}

TEST_F(FlushTest, FailedBatchIsResentByteForByteBeforeNewerRows) {
    ctx_.limits = BatchLimits{2, 1 << 20, 32, 1 << 20};
    add_chunk(1, {1.0});
    add_chunk(2, {2.0});
    add_chunk(3, {3.0});
    ingest_->batch_outcomes = {false};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 1u);
    EXPECT_EQ(state_->flush.consecutive_failures(), 1u);
    EXPECT_EQ(state_->flush.skip_ticks(), 2u);
    // The failed body waits on disk, unconfirmed.
    auto file = read_inflight_batches(run_dir());
    ASSERT_TRUE(file.ok() && file->has_value());
    ASSERT_EQ((*file)->batches.size(), 1u);
    EXPECT_FALSE((*file)->batches[0].confirmed);
    EXPECT_EQ(json_compact((*file)->batches[0].body), json_compact(ingest_->batches[0]));

    // Newer rows arrive; a different cut would now take steps 1..2 plus
    // nothing else, but even with a larger limit the old body goes first.
    add_chunk(4, {4.0});
    ctx_.limits = BatchLimits{100, 1 << 20, 32, 1 << 20};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_GE(ingest_->batches.size(), 2u);
    EXPECT_EQ(json_compact(ingest_->batches[1]), json_compact(ingest_->batches[0]));
    // The rest follows in a batch of its own on the next flush.
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 3u);
    EXPECT_EQ(scalar_tsv(ingest_->batches[2]),
              "sk\ta\t3\t3.000000\t1700000003.000\nsk\ta\t4\t4.000000\t1700000004.000\n");
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_EQ(state_->flush.consecutive_failures(), 0u);
}

TEST_F(FlushTest, ConfirmedBatchStaysListedWhileTheLogIsNotCompacted) {
    ctx_.limits = BatchLimits{100, 1 << 20, 32, 1 << 20};
    add_chunk(1, {1.0});
    std::filesystem::remove_all(dir_ / "files");  // metadata cannot be written
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    auto file = read_inflight_batches(run_dir());
    ASSERT_TRUE(file.ok() && file->has_value());
    ASSERT_EQ((*file)->batches.size(), 1u);
    EXPECT_TRUE((*file)->batches[0].confirmed);

    std::filesystem::create_directories(dir_ / "files");
    add_chunk(2, {2.0});
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "run-r1.velmora"), 0u);
}

TEST_F(FlushTest, AnUnansweredBatchWhoseRowsAreGoneFromTheLogStillGoesOut) {
    // An earlier reporter's batch that no buffered message corresponds to.
    InflightBatch old;
    old.storage_key = "sk";
    old.body = Json::parse(R"({"run_id":"r1","generation":1,"datapoints_tsv":"","datapoints_batch_id":"x"})");
    state_->flush.ledger.unconfirmed = old;
    EXPECT_TRUE(flush_tick_due(*state_, ctx_.limits));
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 1u);
    EXPECT_EQ(json_compact(ingest_->batches[0]), json_compact(old.body));
    EXPECT_FALSE(state_->flush.ledger.unconfirmed);
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
}

// A second init while a batch of the first run state is out: the new state
// takes the unsent rows and the batch over; the old task's answer settles
// that batch alone, never the new state's rows or its next batch.
class ReplacedStateFlushTest : public FlushTest, public ::testing::WithParamInterface<bool> {
protected:
    // Starts a flush of step 1 (state of epoch 1), buffers step 2 behind it,
    // then replaces the state by a second init's and buffers step 7.
    void replace_during_flush() {
        env_.results = env_.results.for_epoch(1);
        add_chunk(1, {1.0});
        spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
        add_chunk(2, {2.0});
        RunState next;
        take_over_unsent(*state_, next);
        // Nothing stays behind, neither entries nor their totals.
        EXPECT_EQ(state_->buffers.held(), BatchTally{});
        state_.emplace(std::move(next));
        env_.results = env_.results.for_epoch(2);
        state_->registration.registered_as(state_->registration.generation(), "sk");
        add_chunk(7, {7.0});
    }
    std::vector<std::uint64_t> buffered_steps() const {
        std::vector<std::uint64_t> steps;
        for (const auto& c : state_->buffers.chunks()) steps.push_back(c.step);
        return steps;
    }
};

TEST_P(ReplacedStateFlushTest, TheOldAnswerSettlesOnlyItsOwnBatch) {
    const bool applied = GetParam();
    ingest_->batch_outcomes = {applied};
    replace_during_flush();
    EXPECT_EQ(state_->epoch, 2u);
    // The new state waits for the old batch: one flush at a time.
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    EXPECT_EQ(ingest_->batches.size(), 0u);
    pump();
    ASSERT_EQ(ingest_->batches.size(), 1u);
    EXPECT_FALSE(state_->flush.in_flight());
    EXPECT_EQ(state_->flush.consecutive_failures(), 0u);  // not the new state's back-off
    if (applied) {
        EXPECT_EQ(buffered_steps(), (std::vector<std::uint64_t>{2, 7}));
        EXPECT_FALSE(state_->flush.ledger.unconfirmed);
    } else {
        // Kept, and sent again unchanged before the rows behind it.
        EXPECT_EQ(buffered_steps(), (std::vector<std::uint64_t>{1, 2, 7}));
        ASSERT_TRUE(state_->flush.ledger.unconfirmed);
        ingest_->batch_outcomes = {true};
    }
    for (int i = 0; i < 3 && !state_->buffers.chunks().empty(); ++i) {
        spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
        pump();
    }
    // Every row once, the failed batch's retry under its own id.
    std::string all;
    for (std::size_t i = applied ? 0 : 1; i < ingest_->batches.size(); ++i) all += scalar_tsv(ingest_->batches[i]);
    if (!applied) {
        EXPECT_EQ(json_compact(ingest_->batches[0]), json_compact(ingest_->batches[1]));
    }
    EXPECT_EQ(all, "sk\ta\t1\t1.000000\t1700000001.000\nsk\ta\t2\t2.000000\t1700000002.000\n"
                   "sk\ta\t7\t7.000000\t1700000007.000\n");
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_FALSE(exists(".velmora-inflight-batches.json"));
}

INSTANTIATE_TEST_SUITE_P(AppliedOrFailed, ReplacedStateFlushTest, ::testing::Bool());

TEST_F(FlushTest, AnOldAnswerDoesNotSettleTheNewStatesFlush) {
    // The earlier state's flush had ended; the new state's own batch is out
    // when some other late result of the earlier state arrives.
    env_.results = env_.results.for_epoch(2);
    state_->epoch = 2;
    add_chunk(3, {3.0});
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    handle_task_result(task_result::FlushSucceeded{1, 9, 9, 9, 9, 9}, ctx_, state_, 1);
    handle_task_result(task_result::StopSucceeded{Json::object(), 9, 9, true}, ctx_, state_, 1);
    EXPECT_TRUE(state_->flush.in_flight());
    EXPECT_EQ(state_->buffers.chunks().size(), 1u);
    ASSERT_TRUE(state_->flush.ledger.unconfirmed);
    pump();
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_FALSE(state_->flush.ledger.unconfirmed);
}

TEST_F(FlushTest, MissingStorageKeyFailsWithoutAFlushInFlight) {
    state_->registration = Registration{};
    state_->registration.registered_offline();  // registered, no storage key
    add_chunk(1, {1.0});
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    EXPECT_FALSE(state_->flush.in_flight());
    pump();
    EXPECT_TRUE(ingest_->batches.empty());
    EXPECT_EQ(state_->flush.skip_ticks(), 2u);
    EXPECT_NE(read("logs/errors.log").find("\tflush failed: run r1 is missing storage_key\n"),
              std::string::npos);
    ASSERT_FALSE(state_->warnings.empty());
    EXPECT_EQ(state_->warnings.back().message, "flush failed: run r1 is missing storage_key");
}

TEST_F(FlushTest, BackOffSkipsTwoFourEightSixteenThenThirtyTwoTicks) {
    ctx_.limits = BatchLimits{100, 1 << 20, 32, 1 << 20};
    ingest_->fail_everything = true;
    add_chunk(1, {1.0});
    std::vector<int> skipped;
    for (int failure = 0; failure < 6; ++failure) {
        int ticks = 0;
        while (!flush_tick_due(*state_, ctx_.limits)) ++ticks;
        skipped.push_back(ticks);
        spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
        pump();
    }
    EXPECT_EQ(skipped, (std::vector<int>{0, 2, 4, 8, 16, 32}));
    EXPECT_EQ(state_->flush.skip_ticks(), 32u);
    EXPECT_EQ(state_->error_count, 6u);
    // A reached limit flushes at once and leaves the counter alone.
    ctx_.limits.max_batch_rows = 1;
    EXPECT_TRUE(flush_tick_due(*state_, ctx_.limits));
    EXPECT_EQ(state_->flush.skip_ticks(), 32u);
    EXPECT_EQ(state_->warnings.size(), 1u);  // the same failure merged
}

}  // namespace
}  // namespace velmora
