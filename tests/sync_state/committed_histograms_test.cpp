#include "sync_state/committed_histograms.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

using CommittedHistograms = TestDirTest;

// A reporter that cannot send empties the log of the replay's rows once:
// what is logged behind the replay stays, however often it starts again,
// and the in-flight batches that pointed into the emptied log go with it.
TEST_F(CommittedHistograms, TheLogIsEmptiedOfTheReplaysRowsOnce) {
    const HeldFolder run_dir = *HeldFolder::open(dir_);
    const fs::path wal = "run-r1.velmora";
    auto write = [&](const fs::path& name, std::string_view text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    };
    PendingHistogramReplay replay{"r1", "sk-1\tw\t4\t[0.0,1.0]\t[3]\t4.000\n", Json::parse(R"({"current_step":4})"),
                                  2};
    ASSERT_TRUE(write_pending_histogram_replay(run_dir, kHistogramsCommittedFile, replay).ok());
    write(wal, "the replay's records");
    write(kInflightBatchesFileName, "{}");

    ASSERT_TRUE(empty_log_behind_committed_histograms(run_dir, wal).ok());
    EXPECT_EQ(file_text(dir_ / wal), "");
    EXPECT_FALSE(fs::exists(dir_ / kInflightBatchesFileName));
    auto marked = read_pending_histogram_replay(run_dir, kHistogramsCommittedFile);
    ASSERT_TRUE(marked.ok() && *marked);
    EXPECT_TRUE((*marked)->wal_truncated);
    EXPECT_EQ((*marked)->histograms_tsv, replay.histograms_tsv);
    EXPECT_EQ((*marked)->snapshot, replay.snapshot);
    EXPECT_EQ((*marked)->generation, 2u);

    write(wal, "records logged behind the replay");
    ASSERT_TRUE(empty_log_behind_committed_histograms(run_dir, wal).ok());
    EXPECT_EQ(file_text(dir_ / wal), "records logged behind the replay");

    ASSERT_TRUE(remove_state_file(run_dir, kHistogramsCommittedFile).ok());
    ASSERT_TRUE(empty_log_behind_committed_histograms(run_dir, wal).ok());
    EXPECT_EQ(file_text(dir_ / wal), "records logged behind the replay");
}

}  // namespace
}  // namespace velmora
