#include "reporter/wal_spill.hpp"

#include <set>

#include <gtest/gtest.h>

#include "reporter/flush.hpp"
#include "reporter/frame_logging.hpp"
#include "reporter/task_fixture.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_records.hpp"

namespace velmora {
namespace {

class WalSpillTest : public testing::TaskTest {
protected:
    // What the loop does with one `m` frame: log it, then buffer it unless
    // the log alone holds it for now.
    void log_value(std::uint64_t step) {
        ScalarChunk c;
        c.names = state_->metric_names;
        c.values = {static_cast<double>(step), 0.5};
        c.step = step;
        c.time = 1700000000.0 + static_cast<double>(step);
        c.step_watermark = step;
        auto n = count_scalar_rows("sk", c.names, c.values, c.step, c.time);
        c.rows = n.rows;
        c.bytes = n.bytes;
        const std::uint64_t offset = wal_->size();
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_scalar_record(c)).ok());
        if (!spill_value(*state_, offset, ctx_.buffer_cap)) state_->buffers.push_back(std::move(c));
        most_buffered_ = std::max(most_buffered_, state_->buffers.bytes());
    }
    void rename_metrics(std::vector<std::string> names) {
        ASSERT_TRUE(wal_->append_wal_record(encode_wal_metric_names_record(names)).ok());
        state_->metric_names = std::move(names);
    }
    // The rows the log would give sync now.
    std::string log_rows() {
        auto wal = replay_wal_payloads(*read_wal_records(run_dir(), "run-r1.velmora"), "r1");
        auto* r = std::get_if<WalReplayed>(&wal);
        return r ? replay_scalar_rows_tsv("sk", r->scalar_records) : "";
    }
    std::string sent_rows() {
        std::string all;
        for (const auto& b : ingest_->batches) all += b.at("datapoints_tsv").get<std::string>();
        return all;
    }
    static std::string rows_of(std::uint64_t from, std::uint64_t to, const std::vector<std::string>& names) {
        std::string out;
        for (std::uint64_t s = from; s <= to; ++s)
            append_scalar_rows(out, "sk", names, {static_cast<double>(s), 0.5}, s, 1700000000.0 + static_cast<double>(s));
        return out;
    }

    std::uint64_t most_buffered_ = 0;
};

TEST_F(WalSpillTest, RowsPastTheCapWaitInTheLogAndGoOutOnceInOrder) {
    ctx_.limits = BatchLimits{4, 1 << 20, 32, 1 << 20};
    state_->metric_names = {"a", "b"};
    ASSERT_TRUE(wal_->append_wal_record(encode_wal_init_record(*state_)).ok());
    const std::uint64_t one = rows_of(1, 1, {"a", "b"}).size();
    ctx_.buffer_cap = 3 * one;
    for (std::uint64_t s = 1; s <= 12; ++s) log_value(s);
    rename_metrics({"c", "d"});
    for (std::uint64_t s = 13; s <= 20; ++s) log_value(s);
    const std::string expected = rows_of(1, 12, {"a", "b"}) + rows_of(13, 20, {"c", "d"});
    EXPECT_TRUE(state_->spill.active());
    EXPECT_EQ(state_->buffers.chunks().size(), 3u);
    EXPECT_EQ(log_rows(), expected);

    // The service takes two batches, then fails: the log still holds exactly
    // the rows it did not confirm, whatever was compacted meanwhile.
    ingest_->batch_outcomes = {true, true, false};
    spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
    pump();
    const std::string sent = sent_rows();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(expected.compare(0, sent.size(), sent), 0);
    std::string unsent = log_rows();
    // Confirmed batches the log still holds are listed for whoever reads it.
    for (const auto& b : state_->flush.ledger.uncompacted) {
        const auto bytes = b.body.at("datapoints_bytes").get<std::size_t>();
        unsent.erase(0, bytes);
    }
    EXPECT_EQ(unsent, expected.substr(sent.size() - ingest_->batches.back().at("datapoints_tsv").get<std::string>().size()));

    // The rest drains, read back from the log as the buffers empty.
    for (int i = 0; i < 20 && (!state_->buffers.chunks().empty() || state_->flush.ledger.unconfirmed); ++i) {
        spawn_batch_flush("r1", run_dir(), ctx_.limits, *state_, env_);
        pump();
    }
    std::string delivered;
    std::set<std::string> ids;
    for (const auto& b : ingest_->batches)
        if (ids.insert(b.at("datapoints_batch_id").get<std::string>()).second)
            delivered += b.at("datapoints_tsv").get<std::string>();
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(state_->spill.active());
    EXPECT_LT(most_buffered_, ctx_.buffer_cap + one);
    EXPECT_EQ(state_->buffers.bytes(), 0u);

    // Values logged now are buffered again.
    log_value(21);
    EXPECT_EQ(state_->buffers.chunks().size(), 1u);
}

TEST_F(WalSpillTest, CompactionKeepsTheWaitingValuesAfterTheBuffered) {
    state_->metric_names = {"a", "b"};
    ASSERT_TRUE(wal_->append_wal_record(encode_wal_init_record(*state_)).ok());
    ctx_.buffer_cap = 2 * rows_of(1, 1, {"a", "b"}).size();
    for (std::uint64_t s = 1; s <= 3; ++s) log_value(s);
    rename_metrics({"x"});
    for (std::uint64_t s = 4; s <= 5; ++s) log_value(s);
    ASSERT_TRUE(state_->spill.active());
    // The buffered step 1 is confirmed: the log keeps step 2 and the rest.
    trim_and_refill(*state_, 1, 0, nullptr, "r1", ctx_.buffer_cap);
    ASSERT_TRUE(rewrite_wal(*wal_, *state_).ok());
    EXPECT_EQ(log_rows(), rows_of(2, 3, {"a", "b"}) + rows_of(4, 5, {"x"}));
    // Reading back from the compacted log pairs the names as logged; the
    // log's end ends the spill.
    trim_and_refill(*state_, 1, 0, &*wal_, "r1", ctx_.buffer_cap);
    EXPECT_EQ(build_scalar_rows_tsv("sk", state_->buffers.chunks(), state_->buffers.chunks().size()),
              rows_of(3, 3, {"a", "b"}) + rows_of(4, 5, {"x"}));
    EXPECT_FALSE(state_->spill.active());
    EXPECT_EQ(log_rows(), rows_of(2, 3, {"a", "b"}) + rows_of(4, 5, {"x"}));
}

}  // namespace
}  // namespace velmora
