#include <unistd.h>

#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "sync/fake_sync_ingest.hpp"
#include "sync/repairs.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// Histogram rows left for a repair go out cut by the reporter's rule, read
// a line at a time: the bodies are those of cutting the whole text, so a
// repeated repair repeats the batch ids.
TEST(HistogramRepair, LinesReadOneAtATimeAreCutAsTheWholeTextIs) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-histogram-repair-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path committed = dir / ".velmora-pending-histograms-committed.json";
    const fs::path snapshot = dir / ".velmora-pending-snapshot.json";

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
        ASSERT_TRUE(write_pending_histogram_replay(committed, replay).ok());
        FakeSyncIngest ingest;
        auto note = run_coro(repair_pending_histograms(ingest, "sk-1", committed, snapshot, limits));
        ASSERT_TRUE(note.ok()) << note.error().display();
        std::vector<std::string> sent;
        for (const auto& call : ingest.of("batch")) {
            sent.push_back(call.histogram_tsv);
            EXPECT_EQ(call.generation, 3u);
            EXPECT_EQ(call.scalar_tsv, "");
        }
        EXPECT_EQ(sent, cut_histogram_lines(replay.histograms_tsv, limits));
        EXPECT_GT(sent.size(), 1u);
        EXPECT_FALSE(fs::exists(committed));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora
