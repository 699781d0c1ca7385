#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "sync/fake_sync_ingest.hpp"
#include "sync/repairs.hpp"
#include "sync_state/state_files.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// The whole text cut by cut_batch, each line one histogram.
std::vector<std::string> cut_histogram_lines(std::string_view tsv, const BatchLimits& limits) {
    std::vector<std::string_view> lines;
    MetricBuffers sizes;
    std::size_t start = 0;
    while (start < tsv.size()) {
        auto end = tsv.find('\n', start);
        auto len = end == std::string_view::npos ? tsv.size() - start : end + 1 - start;
        lines.push_back(tsv.substr(start, len));
        HistogramRecord r;
        r.bytes = len;
        sizes.push_back(std::move(r));
        start += len;
    }
    std::vector<std::string> batches;
    std::size_t next = 0;
    while (!sizes.empty()) {
        auto tally = cut_batch(ScalarChunks{}, sizes.histograms(), limits);
        std::string body;
        for (std::uint64_t i = 0; i < tally.histograms; ++i) body.append(lines[next + i]);
        next += tally.histograms;
        batches.push_back(std::move(body));
        sizes.trim_front(0, tally.histograms);
    }
    return batches;
}

using HistogramRepair = TestDirTest;

// Histogram rows left for a repair go out cut by the reporter's rule, read
// a line at a time: the bodies are those of cutting the whole text, so a
// repeated repair repeats the batch ids.
TEST_F(HistogramRepair, LinesReadOneAtATimeAreCutAsTheWholeTextIs) {
    const HeldFolder run_dir = *HeldFolder::open(dir_);

    PendingHistogramReplay replay;
    replay.run_id = "r1";
    replay.snapshot = Json::parse(R"({"run_id":"r1","current_step":40})");
    replay.generation = 3;
    for (int i = 1; i <= 40; ++i) {
        // Every seventh line is longer than a batch may be and goes alone.
        const std::string name = i % 7 == 0 ? std::string(300, 'w') : "h" + std::to_string(i);
        replay.histograms_tsv += "sk-1\t" + name + "\t" + std::to_string(i) + "\t[0.0,1.0]\t[1]\t1.000\n";
    }
    replay.histograms_tsv += "sk-1\tlast\t41\t[0.0,1.0]\t[1]\t1.000";  // no line feed

    for (auto [points, bytes] : {std::pair<std::uint64_t, std::uint64_t>{4, 200}, {1, 1 << 20}, {100, 90}}) {
        SCOPED_TRACE(::testing::Message() << points << " points, " << bytes << " bytes");
        BatchLimits limits;
        limits.max_histogram_points = points;
        limits.max_histogram_bytes = bytes;
        ASSERT_TRUE(write_pending_histogram_replay(run_dir, kHistogramsCommittedFile, replay).ok());
        FakeSyncIngest ingest;
        auto repaired = run_coro(repair_pending_histograms(ingest, "r1", "sk-1", run_dir, limits));
        ASSERT_TRUE(repaired.ok()) << repaired.error().display();
        std::vector<std::string> sent;
        for (const auto& call : ingest.of("batch")) {
            sent.push_back(call.histogram_tsv);
            EXPECT_EQ(call.generation, 3u);
            EXPECT_EQ(call.scalar_tsv, "");
        }
        EXPECT_EQ(sent, cut_histogram_lines(replay.histograms_tsv, limits));
        EXPECT_GT(sent.size(), 1u);
        EXPECT_FALSE(fs::exists(dir_ / kHistogramsCommittedFile));
    }
}

}  // namespace
}  // namespace velmora
