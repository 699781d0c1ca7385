/*
 * Checks that a log replayed a little at a time yields the same request bodies as one replayed
 * from memory. The fixture writes a single log, and each test opens it again through the run
 * folder. The batch test fills, cuts and trims a feed until it stays empty, then compares its
 * bodies with those cut_in_memory makes from full buffers with the same cut_batch and TSV
 * builders, so a difference points at how the feed holds records. The window test looks records up
 * by index, forwards and backwards, against the fully read log.
 */
#include "sync_state/replay_feed.hpp"

#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "cloud/point_lines.hpp"
#include "sync/wal_fixture.hpp"
#include "wal/wal_reader.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

class ReplayFeedTest : public testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        // Names change midway, some values make no row, histograms come
        // between the metrics, and an init replaces the names near the end.
        std::vector<J> records{m_record(0, 1.0, {9.0}), init_record({"a", "b"})};
        for (int i = 1; i <= 40; ++i) {
            if (i == 15) records.push_back(J{{"type", "metric_names"}, {"metric_names", {"c", "a", "b"}}});
            if (i == 33) records.push_back(init_record({"z"}, "again"));
            const double nan = std::nan("");
            // Steps 7, 14, 21, 28 and 35 log a lone NaN; the others log three values, whether two,
            // three or one names are in force.
            records.push_back(m_record(i, 100.0 + i, i % 7 == 0 ? std::vector<double>{nan} : std::vector<double>{0.5 * i, 1.0 * i, 2.0}));
            if (i % 4 == 0) records.push_back(histogram_record(i % 8 == 0 ? "h" : "bad\tname", i, 200.0 + i));
        }
        write_wal(wal(), records);
    }
    fs::path wal() const { return dir_ / kLog; }
    HeldFolder run_dir() const { return *HeldFolder::open(dir_); }
    static constexpr const char* kLog = "run-r1.velmora";

    // The bodies a replay sends, cut from buffers that hold the whole log.
    std::vector<std::pair<std::string, std::string>> cut_in_memory(const BatchLimits& limits, const ReplaySkips& skips) {
        auto wal_value = replay_wal_payloads(*read_wal_records(run_dir(), kLog), "r1");
        auto& replayed = std::get<WalReplayed>(wal_value);
        auto drop = [](auto& records, const std::vector<BatchRecordSpan>& spans) {
            // Erasing from the last span back keeps the earlier starts valid: with {2, 3} and {10,
            // 1}, record 10 goes first, then 2 to 4. Front to back, record 10 would already have
            // moved to 7. The spans must be in ascending order.
            for (auto it = spans.rbegin(); it != spans.rend(); ++it)
                records.erase(records.begin() + it->start, records.begin() + it->start + it->count);
        };
        drop(replayed.scalar_records, skips.scalars);
        drop(replayed.histogram_records, skips.histograms);
        MetricBuffers held;
        for (auto& c : replay_scalar_chunks("sk", replayed.scalar_records)) held.push_back(std::move(c));
        for (auto& h : replay_histogram_records("sk", replayed.histogram_records)) held.push_back(std::move(h));
        std::vector<std::pair<std::string, std::string>> bodies;
        while (!held.empty()) {
            // The loop ends only if each cut takes at least one chunk or histogram, even under
            // limits of zero.
            auto t = cut_batch(held.chunks(), held.histograms(), limits);
            bodies.emplace_back(build_scalar_rows_tsv("sk", held.chunks(), t.chunks),
                                build_histogram_rows_tsv("sk", held.histograms(), t.histograms));
            held.trim_front(t.chunks, t.histograms);
        }
        return bodies;
    }

};

TEST_F(ReplayFeedTest, CutsTheBatchesOfTheWholeLogWhileHoldingOneBatch) {
    const BatchLimits cases[] = {{}, {1, 1, 1, 1}, {0, 0, 0, 0}, {4, 1000, 2, 1000}, {100, 120, 3, 90}};
    const ReplaySkips skip_cases[] = {{}, {{{2, 3}, {10, 1}}, {{1, 2}}}};
    for (const auto& limits : cases) {
        for (const auto& skips : skip_cases) {
            SCOPED_TRACE(::testing::Message() << "rows " << limits.max_batch_rows << " bytes "
                                              << limits.max_batch_bytes << " skips " << skips.scalars.size());
            auto feed = ReplayFeed::open(run_dir(), kLog, "r1", "sk", skips, limits);
            ASSERT_TRUE(feed.ok());
            std::vector<std::pair<std::string, std::string>> bodies;
            std::size_t most_held = 0;
            while (true) {
                // Filling comes first, so a feed that is empty after it has used up the log. The
                // counts in t refer to the front of the feed, so the bodies are built before trim
                // drops those items.
                ASSERT_TRUE(feed->fill().ok());
                if (feed->empty()) break;
                most_held = std::max(most_held, feed->chunks().size());
                auto t = cut_batch(feed->chunks(), feed->histograms(), limits);
                bodies.emplace_back(build_scalar_rows_tsv("sk", feed->chunks(), t.chunks),
                                    build_histogram_rows_tsv("sk", feed->histograms(), t.histograms));
                feed->trim(t.chunks, t.histograms);
            }
            EXPECT_EQ(bodies, cut_in_memory(limits, skips));
            if (limits.max_batch_rows <= 4) { EXPECT_LE(most_held, 4u); }

            auto totals = count_replay(run_dir(), kLog, "r1", "sk", skips, limits);
            ASSERT_TRUE(totals.ok());
            std::uint64_t rows = 0;
            for (const auto& b : bodies) rows += std::count(b.first.begin(), b.first.end(), '\n');
            EXPECT_EQ(totals->scalar_rows, rows);
        }
    }
}

TEST_F(ReplayFeedTest, WindowFindsRecordsBehindItByReadingAgain) {
    auto all = replay_wal_payloads(*read_wal_records(run_dir(), kLog), "r1");
    const auto& records = std::get<WalReplayed>(all).scalar_records;
    LogRecordWindow<RecoveredScalarRecord> window(run_dir(), kLog, "r1", 2);
    // The moves from 6 back to 2 and from 39 back to 0 need more than the record: names come from
    // earlier log records, so the second reading must restore those in force at that index, not
    // keep the latest.
    for (std::size_t i : {0u, 1u, 5u, 6u, 2u, 39u, 0u}) {
        const auto* r = window.at(i);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->step, records[i].step);
        EXPECT_EQ(r->metric_names, records[i].metric_names);
    }
    // Null alone does not tell the end of the log from a failed read; error() does.
    EXPECT_EQ(window.at(records.size()), nullptr);
    EXPECT_FALSE(window.error());
    LogRecordWindow<RecoveredScalarRecord> missing(run_dir(), "none", "r1", 2);
    EXPECT_EQ(missing.at(0), nullptr);
    EXPECT_TRUE(missing.error());
}

}  // namespace
}  // namespace velmora
