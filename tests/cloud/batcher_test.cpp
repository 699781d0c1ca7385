/*
 * Checks how buffered chunks and histograms are totalled, held against batch limits, cut into
 * batches and trimmed, and how they become TSV rows. Small builders make entries whose step
 * doubles as an identity, so order and loss can be read back from the steps alone. The cycle under
 * test is cut_batch on the front of the buffers, then trim_front by the counts in its tally; the
 * cut itself removes nothing. reached_by_walk and drained work out the same answers from the
 * entries, and the table of changes compares them with what the buffers report.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "cloud/batcher.hpp"
#include "cloud/point_lines.hpp"
#include "support/buffer_totals.hpp"

namespace velmora {
namespace {

using testing::recount;
using testing::totals_match_entries;

// Values pair with names by position, and a name left without a value makes no row: three default
// names with the single value 1.0 give one row.
ScalarChunk chunk(std::uint64_t step, std::vector<double> values,
                  std::vector<std::string> names = {"a", "b", "c"}) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = std::move(values);
    c.step = step;
    c.time = 1700000000.0 + static_cast<double>(step);
    // Counts from the members, since the parameters have been moved from by now. The byte count
    // includes the key "key", so it matches built rows only when they are built with that same
    // key.
    auto n = count_scalar_rows("key", c.names, c.values, c.step, c.time);
    c.rows = n.rows;
    c.bytes = n.bytes;
    c.step_watermark = step;
    return c;
}

// The byte size is taken as given and not measured, so a test can place a histogram exactly where
// it wants against a byte limit. The time stays at its default, which prints as 0.000.
HistogramRecord histogram(std::uint64_t step, std::uint64_t bytes) {
    HistogramRecord h;
    h.name = "w";
    h.bin_edges = {0.0, 1.0};
    h.counts = {step};
    h.step = step;
    h.bytes = bytes;
    return h;
}

ScalarChunks one_row_chunks(int n) {
    ScalarChunks out;
    for (int i = 0; i < n; ++i) out.push_back(chunk(i, {1.0}));
    return out;
}

// The temporary list lives until the loop ends, so its chunks can be moved out one by one.
MetricBuffers one_row_buffers(int n) {
    MetricBuffers out;
    for (auto& c : one_row_chunks(n)) out.push_back(std::move(c));
    return out;
}

template <class Entries>
std::vector<std::uint64_t> steps_of(const Entries& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.step);
    return out;
}

// The limits' rule read off the entries, as a walk from the front: reached
// when the entries up to some point reach a limit.
bool reached_by_walk(const MetricBuffers& buffers, const BatchLimits& limits) {
    std::uint64_t rows = 0, bytes = 0;
    // A limit of zero counts as reached before anything is held, so the walk cannot start from
    // false.
    bool reached = limits.max_batch_rows == 0 || limits.max_batch_bytes == 0;
    for (const auto& c : buffers.chunks()) {
        rows += c.rows;
        bytes += c.bytes;
        reached = reached || rows >= limits.max_batch_rows || bytes >= limits.max_batch_bytes;
    }
    std::uint64_t points = 0, hist_bytes = 0;
    reached = reached || limits.max_histogram_points == 0 || limits.max_histogram_bytes == 0;
    for (const auto& h : buffers.histograms()) {
        // A histogram counts as one point however many bins it has; its size weighs in through
        // bytes alone.
        points += 1;
        hist_bytes += h.bytes;
        reached = reached || points >= limits.max_histogram_points || hist_bytes >= limits.max_histogram_bytes;
    }
    return reached;
}

// What the batches cut from a copy of the buffers, until it is drained,
// carry together.
BatchTally drained(MetricBuffers buffers, const BatchLimits& limits) {
    // The buffers come in by value, so draining them here leaves the caller's untouched for the
    // next check.
    BatchTally sum;
    while (!buffers.empty()) {
        const BatchTally t = cut_batch(buffers.chunks(), buffers.histograms(), limits);
        // An empty cut would trim nothing and loop forever. Leaving early makes the sum fall short
        // of the held totals, so the comparison fails instead of hanging.
        if (t.empty()) break;
        sum.chunks += t.chunks;
        sum.scalar_rows += t.scalar_rows;
        sum.scalar_bytes += t.scalar_bytes;
        sum.histograms += t.histograms;
        sum.histogram_bytes += t.histogram_bytes;
        buffers.trim_front(t.chunks, t.histograms);
    }
    return sum;
}

TEST(BatchLimits, ReachedAtGreaterOrEqual) {
    BatchLimits limits{3, 1 << 20, 32, 524288};
    // With a row limit of 3, two one-row chunks are below it and three meet it exactly, which
    // already counts as reached.
    EXPECT_FALSE(one_row_buffers(2).limits_reached(limits));
    EXPECT_TRUE(one_row_buffers(3).limits_reached(limits));
    EXPECT_TRUE(one_row_buffers(3).scalar_limits_reached(limits));
    EXPECT_FALSE(one_row_buffers(3).histogram_limits_reached(limits));

    MetricBuffers h;
    for (int i = 0; i < 31; ++i) h.push_back(histogram(i, 100));
    EXPECT_FALSE(h.limits_reached(limits));
    h.push_back(histogram(31, 100));
    EXPECT_TRUE(h.limits_reached(limits));
    EXPECT_TRUE(h.histogram_limits_reached(limits));
    EXPECT_FALSE(h.scalar_limits_reached(limits));

    MetricBuffers big;
    // Each histogram is 600000 / 31 + 1 = 19355 bytes, so 31 of them make 600005. That passes the
    // byte limit of 524288 while the count stays below 32.
    for (int i = 0; i < 31; ++i) big.push_back(histogram(i, 600000 / 31 + 1));
    EXPECT_TRUE(big.limits_reached(limits));

    BatchLimits zero{0, 1 << 20, 32, 524288};
    EXPECT_TRUE(MetricBuffers().limits_reached(zero));
    EXPECT_TRUE(cut_batch({}, {}, zero).empty());
}

// Every change the reporter makes to its buffers, in turn. After each, the
// totals are those of the entries, the batches cut from the entries carry
// exactly the totals, whether a batch is due is what a walk over the entries
// says, and the entries are in the order the rows were logged.
TEST(MetricBuffers, TotalsFollowEveryChange) {
    const double nan = std::nan("");
    MetricBuffers buffers;
    // The changes act on one shared buffer in table order, so the expected steps are the whole
    // content after that change, not just what it added. Inserting or moving an entry alters what
    // the later ones must expect.
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::vector<std::uint64_t> chunk_steps;
        std::vector<std::uint64_t> histogram_steps;
    };
    const Change changes[] = {
        {"a message of three rows", [&] { buffers.push_back(chunk(10, {1, 2, 3})); }, {10}, {}},
        {"a message whose NaN makes no row", [&] { buffers.push_back(chunk(11, {1, nan, 3})); }, {10, 11}, {}},
        {"a histogram", [&] { buffers.push_back(histogram(12, 150)); }, {10, 11}, {12}},
        {"values read back from the log",
         [&] {
             for (std::uint64_t s = 13; s < 20; ++s) buffers.push_back(chunk(s, {1.0}, {"a"}));
             buffers.push_back(histogram(19, 40));
         },
         {10, 11, 13, 14, 15, 16, 17, 18, 19},
         {12, 19}},
        {"a confirmed batch leaves from the front", [&] { buffers.trim_front(3, 1); },
         {14, 15, 16, 17, 18, 19}, {19}},
        {"an earlier reporter's rows go in front",
         [&] {
             MetricBuffers earlier;
             earlier.push_back(chunk(1, {1, 2}, {"a", "b"}));
             earlier.push_back(chunk(2, {1}, {"a"}));
             earlier.push_back(histogram(2, 70));
             buffers.prepend(std::move(earlier));
         },
         {1, 2, 14, 15, 16, 17, 18, 19},
         {2, 19}},
        {"a later init takes the buffers over, leaving none behind",
         [&] {
             // The move out and back happens within one change, because the emptied source can be
             // looked at only in between. Its totals must drop to zero along with its entries.
             MetricBuffers next = std::move(buffers);
             EXPECT_TRUE(buffers.empty());
             EXPECT_TRUE(totals_match_entries(buffers));
             EXPECT_EQ(buffers.bytes(), 0u);
             buffers = std::move(next);
         },
         {1, 2, 14, 15, 16, 17, 18, 19},
         {2, 19}},
        {"a confirmed batch of histograms alone", [&] { buffers.trim_front(0, 1); },
         {1, 2, 14, 15, 16, 17, 18, 19}, {19}},
        {"a count beyond what is held empties the buffers", [&] { buffers.trim_front(100, 100); }, {}, {}},
        {"rows after the drain", [&] { buffers.push_back(chunk(20, {4, 5})); }, {20}, {}},
    };
    // The sets cover the defaults, tight counts, tight bytes and all zeros. Under {3, 90, 2, 100}
    // the 150-byte histogram is over the limit on its own, yet it must still leave in some batch
    // or the drain would stop short.
    const BatchLimits limits[] = {{}, {4, 1 << 20, 1, 1 << 20}, {3, 90, 2, 100}, {0, 0, 0, 0}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        EXPECT_TRUE(totals_match_entries(buffers));
        EXPECT_EQ(buffers.bytes(), recount(buffers).scalar_bytes + recount(buffers).histogram_bytes);
        EXPECT_EQ(buffers.empty(), buffers.chunks().empty() && buffers.histograms().empty());
        EXPECT_EQ(steps_of(buffers.chunks()), change.chunk_steps);
        EXPECT_EQ(steps_of(buffers.histograms()), change.histogram_steps);
        for (const auto& l : limits) {
            SCOPED_TRACE(::testing::Message() << "limits " << l.max_batch_rows << "/" << l.max_batch_bytes << "/"
                                              << l.max_histogram_points << "/" << l.max_histogram_bytes);
            EXPECT_EQ(drained(buffers, l), buffers.held());
            EXPECT_EQ(buffers.limits_reached(l), reached_by_walk(buffers, l));
        }
    }
}

TEST(CutBatch, BacklogGoesOutAsBatchesWithinTheLimitsInOrder) {
    // 25 chunks of one row, then one chunk of 5 rows that alone exceeds the
    // row limit: 4,4,...,4 then 1, then the big one alone.
    MetricBuffers buffers = one_row_buffers(25);
    buffers.push_back(chunk(25, {1, 2, 3, 4, 5}, {"a", "b", "c", "d", "e"}));
    for (int i = 0; i < 5; ++i) buffers.push_back(histogram(i, 100));
    const BatchLimits limits{4, 1 << 20, 2, 1 << 20};

    std::vector<std::uint64_t> scalar_steps, histogram_steps;
    std::vector<BatchTally> cuts;
    while (!buffers.empty()) {
        const auto& chunks = buffers.chunks();
        const auto& histograms = buffers.histograms();
        auto t = cut_batch(chunks, histograms, limits);
        ASSERT_FALSE(t.empty());
        EXPECT_LE(t.histograms, 2u);
        // A batch may pass the row limit only when it holds a single chunk, since chunks are not
        // split: the last one has 5 rows against a limit of 4.
        if (t.chunks > 1) {
            EXPECT_LE(t.scalar_rows, 4u);
        }
        // Steps are read before the trim, because the references point into the buffers that the
        // trim changes.
        for (std::size_t i = 0; i < t.chunks; ++i) scalar_steps.push_back(chunks[i].step);
        for (std::size_t i = 0; i < t.histograms; ++i) histogram_steps.push_back(histograms[i].step);
        cuts.push_back(t);
        buffers.trim_front(t.chunks, t.histograms);
    }
    // 25 one-row chunks at 4 a batch give six full batches and one of 1; the five-row chunk makes
    // the eighth. The histograms go out beside them.
    ASSERT_EQ(cuts.size(), 8u);
    EXPECT_EQ(cuts[0].chunks, 4u);
    EXPECT_EQ(cuts[0].histograms, 2u);
    EXPECT_EQ(cuts[6].chunks, 1u);  // the 25th one-row chunk: the big one does not fit beside it
    EXPECT_EQ(cuts[7].chunks, 1u);
    EXPECT_EQ(cuts[7].scalar_rows, 5u);
    for (std::size_t i = 0; i < scalar_steps.size(); ++i) EXPECT_EQ(scalar_steps[i], i);
    for (std::size_t i = 0; i < histogram_steps.size(); ++i) EXPECT_EQ(histogram_steps[i], i);
}

TEST(CutBatch, ByteLimitCountsRecordedBytes) {
    ScalarChunks chunks = one_row_chunks(10);
    const auto per = chunks[0].bytes;
    // Steps 0 to 9 have one digit each, so the rows are equally long and three chunks fill the
    // limit exactly. Filling it is allowed; a fourth chunk would exceed it.
    BatchLimits limits{1000, per * 3, 32, 524288};
    auto t = cut_batch(chunks, {}, limits);
    EXPECT_EQ(t.chunks, 3u);
    EXPECT_EQ(t.scalar_bytes, per * 3);
    EXPECT_EQ(build_scalar_rows_tsv("key", chunks, t.chunks).size(), t.scalar_bytes);
}

TEST(BuildRows, UsesTheRunKeyOfFlushTimeAndEachChunksOwnNames) {
    ScalarChunks chunks;
    // The NaN value gives no row, so the first chunk contributes only its "a" line.
    chunks.push_back(chunk(1, {0.5, std::nan("")}, {"a", "b"}));
    chunks.push_back(chunk(2, {2.0}, {"z"}));
    EXPECT_EQ(build_scalar_rows_tsv("sk", chunks, 10),
              "sk\ta\t1\t0.500000\t1700000001.000\nsk\tz\t2\t2.000000\t1700000002.000\n");
    EXPECT_EQ(build_scalar_rows_tsv("sk", chunks, 1), "sk\ta\t1\t0.500000\t1700000001.000\n");
    // A tab in the key would shift the columns of each line, so no rows come out at all.
    EXPECT_EQ(build_scalar_rows_tsv("s\tk", chunks, 10), "");

    HistogramRecords h{histogram(3, 0)};
    h.push_back(histogram(4, 0));
    // A newline in a name would split its row, so that histogram is left out while the one before
    // it is still written.
    h.back().name = "bad\nname";
    EXPECT_EQ(build_histogram_rows_tsv("sk", h, 10), "sk\tw\t3\t[0.0,1.0]\t[3]\t0.000\n");
}

TEST(MetricBuffers, TrimKeepsWhatArrivedDuringTheFlush) {
    MetricBuffers buffers = one_row_buffers(5);
    buffers.push_back(histogram(0, 1));
    buffers.push_back(histogram(1, 1));
    // Trims by the counts of a finished batch. Chunks 0 to 2 go and step 3 becomes the front;
    // asking for 5 histograms when 2 are held just empties that list.
    buffers.trim_front(3, 5);
    ASSERT_EQ(buffers.chunks().size(), 2u);
    EXPECT_EQ(buffers.chunks().front().step, 3u);
    EXPECT_TRUE(buffers.histograms().empty());
}

}  // namespace
}  // namespace velmora
