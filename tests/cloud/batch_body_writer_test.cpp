// A writer hashes its rows in large pieces, whether it keeps them or not,
// and keeps its buffers from one batch to the next: none of that may change
// a byte of the body or of its batch ids.

#include <gtest/gtest.h>

#include "cloud/batch_body.hpp"
#include "cloud/batcher.hpp"
#include "cloud/point_lines.hpp"
#include "cloud/run_writes.hpp"
#include "json/json_write.hpp"

namespace velmora {
namespace {

const std::string kPiecesKey = "sk-pieces";

ScalarChunk chunk(std::vector<std::string> names, std::vector<double> values, std::uint64_t step) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = std::move(values);
    c.step = step;
    c.time = 1700000000.0 + 0.01 * static_cast<double>(step);
    const auto n = count_scalar_rows(kPiecesKey, c.names, c.values, c.step, c.time);
    c.rows = n.rows;
    c.bytes = n.bytes;
    return c;
}

// Rows enough for many hash pieces, with a message whose names need JSON
// escapes (the slower path) in the middle of them.
ScalarChunks many_chunks() {
    SharedNames names(std::vector<std::string>{"train/loss", "train/acc", "lr", "grad_norm", "tokens"});
    ScalarChunks out;
    for (std::uint64_t step = 0; step < 4000; ++step) {
        if (step == 2500) out.push_back(chunk({"q\"uote", "back\\slash"}, {1.5, -2.5}, step));
        ScalarChunk c = chunk(names, {0.001 * static_cast<double>(step), 1.0 / (1.0 + static_cast<double>(step)), 3e-4,
                                      static_cast<double>(step % 97), 4096.0 * static_cast<double>(step)},
                              step);
        out.push_back(std::move(c));
    }
    return out;
}

HistogramRecords some_histograms() {
    HistogramRecords out;
    for (std::uint64_t i = 0; i < 40; ++i) {
        HistogramRecord h;
        h.name = i == 20 ? "w\"eights" : "weights";
        h.step = i;
        h.time = 1700000000.5 + static_cast<double>(i);
        for (int k = 0; k < 300; ++k) h.bin_edges.push_back(0.125 * k);
        h.counts.assign(299, i);
        out.push_back(std::move(h));
    }
    return out;
}

TEST(BatchBodyWriter, RowsKeptOrNotGiveTheBodyOfTheWholeRows) {
    const ScalarChunks chunks = many_chunks();
    const HistogramRecords histograms = some_histograms();
    BatchBodyWriter kept;
    kept.keep_rows(true);
    BatchBodyWriter plain;
    // Largest first, so that the reused buffers hold more than the next body.
    for (std::size_t count : {chunks.size(), std::size_t{2501}, std::size_t{3}, std::size_t{0}}) {
        const std::size_t histogram_count = count % 41;
        const BatchCounts counts{count, 1, 2, histogram_count, 4};
        const std::string scalars = build_scalar_rows_tsv(kPiecesKey, chunks, count);
        const std::string hists = build_histogram_rows_tsv(kPiecesKey, histograms, histogram_count);
        const std::string expected =
            json_compact(build_ingest_batch_body("r", kPiecesKey, 7, scalars, hists, counts));
        EXPECT_EQ(kept.write("r", kPiecesKey, 7, chunks, count, histograms, histogram_count, counts), expected) << count;
        EXPECT_EQ(kept.scalar_rows(), scalars);
        EXPECT_EQ(kept.histogram_rows(), hists);
        EXPECT_EQ(plain.write("r", kPiecesKey, 7, chunks, count, histograms, histogram_count, counts), expected) << count;
        EXPECT_EQ(plain.datapoints_batch_id(), kept.datapoints_batch_id());
        EXPECT_EQ(plain.histograms_batch_id(), kept.histograms_batch_id());
    }
}

}  // namespace
}  // namespace velmora
