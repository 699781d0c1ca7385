#include <cmath>

#include <gtest/gtest.h>

#include "cloud/batcher.hpp"
#include "cloud/point_lines.hpp"

namespace velmora {
namespace {

ScalarChunk chunk(std::uint64_t step, std::vector<double> values,
                  std::vector<std::string> names = {"a", "b", "c"}) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = std::move(values);
    c.step = step;
    c.time = 1700000000.0 + static_cast<double>(step);
    auto n = count_scalar_rows("key", c.names, c.values, c.step, c.time);
    c.rows = n.rows;
    c.bytes = n.bytes;
    c.step_watermark = step;
    return c;
}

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

TEST(BatchLimits, ReachedAtGreaterOrEqual) {
    BatchLimits limits{3, 1 << 20, 32, 524288};
    EXPECT_FALSE(batch_limits_reached(one_row_chunks(2), {}, limits));
    EXPECT_TRUE(batch_limits_reached(one_row_chunks(3), {}, limits));

    HistogramRecords h;
    for (int i = 0; i < 31; ++i) h.push_back(histogram(i, 100));
    EXPECT_FALSE(batch_limits_reached({}, h, limits));
    h.push_back(histogram(31, 100));
    EXPECT_TRUE(batch_limits_reached({}, h, limits));

    HistogramRecords big;
    for (int i = 0; i < 31; ++i) big.push_back(histogram(i, 600000 / 31 + 1));
    EXPECT_TRUE(batch_limits_reached({}, big, limits));

    BatchLimits zero{0, 1 << 20, 32, 524288};
    EXPECT_TRUE(batch_limits_reached({}, {}, zero));
    EXPECT_TRUE(cut_batch({}, {}, zero).empty());
}

TEST(CutBatch, BacklogGoesOutAsBatchesWithinTheLimitsInOrder) {
    // 25 chunks of one row, then one chunk of 5 rows that alone exceeds the
    // row limit: 4,4,...,4 then 1, then the big one alone.
    ScalarChunks chunks = one_row_chunks(25);
    chunks.push_back(chunk(25, {1, 2, 3, 4, 5}, {"a", "b", "c", "d", "e"}));
    HistogramRecords histograms;
    for (int i = 0; i < 5; ++i) histograms.push_back(histogram(i, 100));
    const BatchLimits limits{4, 1 << 20, 2, 1 << 20};

    std::vector<std::uint64_t> scalar_steps, histogram_steps;
    std::vector<BatchTally> cuts;
    while (!chunks.empty() || !histograms.empty()) {
        auto t = cut_batch(chunks, histograms, limits);
        ASSERT_FALSE(t.empty());
        EXPECT_LE(t.histograms, 2u);
        if (t.chunks > 1) {
            EXPECT_LE(t.scalar_rows, 4u);
        }
        for (std::size_t i = 0; i < t.chunks; ++i) scalar_steps.push_back(chunks[i].step);
        for (std::size_t i = 0; i < t.histograms; ++i) histogram_steps.push_back(histograms[i].step);
        cuts.push_back(t);
        trim_flushed_buffers(chunks, histograms, t.chunks, t.histograms);
    }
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
    BatchLimits limits{1000, per * 3, 32, 524288};
    auto t = cut_batch(chunks, {}, limits);
    EXPECT_EQ(t.chunks, 3u);
    EXPECT_EQ(t.scalar_bytes, per * 3);
    EXPECT_EQ(build_scalar_rows_tsv("key", chunks, t.chunks).size(), t.scalar_bytes);
}

TEST(BuildRows, UsesTheRunKeyOfFlushTimeAndEachChunksOwnNames) {
    ScalarChunks chunks;
    chunks.push_back(chunk(1, {0.5, std::nan("")}, {"a", "b"}));
    chunks.push_back(chunk(2, {2.0}, {"z"}));
    EXPECT_EQ(build_scalar_rows_tsv("sk", chunks, 10),
              "sk\ta\t1\t0.500000\t1700000001.000\nsk\tz\t2\t2.000000\t1700000002.000\n");
    EXPECT_EQ(build_scalar_rows_tsv("sk", chunks, 1), "sk\ta\t1\t0.500000\t1700000001.000\n");
    EXPECT_EQ(build_scalar_rows_tsv("s\tk", chunks, 10), "");

    HistogramRecords h{histogram(3, 0)};
    h.push_back(histogram(4, 0));
    h.back().name = "bad\nname";
    EXPECT_EQ(build_histogram_rows_tsv("sk", h, 10), "sk\tw\t3\t[0.0,1.0]\t[3]\t0.000\n");
}

TEST(TrimFlushedBuffers, KeepsWhatArrivedDuringTheFlush) {
    auto chunks = one_row_chunks(5);
    HistogramRecords h{histogram(0, 1), histogram(1, 1)};
    trim_flushed_buffers(chunks, h, 3, 5);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks.front().step, 3u);
    EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace velmora
