#include "sync_state/committed_histograms.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// The service as a replay reaches it: each request kept in order, as
// "batch" with its histogram rows, or "snapshot"; `fail` refuses the
// requests of a kind.
struct FakeReplayIngest : ReplayIngest {
    std::vector<std::pair<std::string, std::string>> calls;
    std::map<std::string, bool> fail;

    boost::asio::awaitable<Status> post_batch_body(const Json& body) override {
        co_return co_await post("batch", body.value("histograms_tsv", ""));
    }
    boost::asio::awaitable<Status> post_batch_text(std::string body_text) override {
        co_return co_await post_batch_body(Json::parse(body_text));
    }
    boost::asio::awaitable<Status> post_snapshot(const Json& snapshot) override {
        co_return co_await post("snapshot", json_compact(snapshot));
    }
    boost::asio::awaitable<Status> post(std::string kind, std::string what) {
        calls.emplace_back(kind, std::move(what));
        if (fail[kind]) co_return Error::msg(kind + " refused");
        co_return ok_status();
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.first);
        return out;
    }
};

class CommittedHistograms : public TestDirTest {
protected:
    HeldFolder run() const { return *HeldFolder::open(dir_); }
    void write(const fs::path& name, std::string_view text) const {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    // Three histograms of run r1, one line each.
    static PendingHistogramReplay replay() {
        PendingHistogramReplay r{"r1", "", Json::parse(R"({"run_id":"r1","current_step":4})"), 2};
        for (int step : {1, 2, 3})
            r.histograms_tsv += "sk-1\tw\t" + std::to_string(step) + "\t[0.0,1.0]\t[3]\t4.000\n";
        return r;
    }
    // The names in the run folder but the log's.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

Result<std::optional<CommittedSnapshot>> complete(FakeReplayIngest& ingest, const HeldFolder& run_dir,
                                                  const BatchLimits& limits, const fs::path* log = nullptr) {
    return run_coro(complete_committed_histograms(ingest, run_dir, {"r1", "sk-1", limits, log, "test", {}}));
}

// A reporter that cannot send empties the log of the replay's rows once:
// what is logged behind the replay stays, however often it starts again,
// and the in-flight batches that pointed into the emptied log go with it.
TEST_F(CommittedHistograms, TheLogIsEmptiedOfTheReplaysRowsOnce) {
    const HeldFolder run_dir = run();
    const fs::path wal = "run-r1.velmora";
    auto empty_behind = [&] {
        auto opened = open_committed_histograms(run_dir, "r1", "test");
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        if (*opened) {
            ASSERT_TRUE(empty_log_behind_committed_histograms(run_dir, wal, **opened).ok());
        }
    };
    ASSERT_TRUE(write_pending_histogram_replay(run_dir, kHistogramsCommittedFile, replay()).ok());
    write(wal, "the replay's records");
    write(kInflightBatchesFileName, "{}");

    empty_behind();
    EXPECT_EQ(file_text(dir_ / wal), "");
    EXPECT_FALSE(fs::exists(dir_ / kInflightBatchesFileName));
    auto marked = read_pending_histogram_replay(run_dir, kHistogramsCommittedFile);
    ASSERT_TRUE(marked.ok() && *marked);
    EXPECT_TRUE((*marked)->wal_truncated);
    EXPECT_EQ((*marked)->histograms_tsv, replay().histograms_tsv);
    EXPECT_EQ((*marked)->snapshot, replay().snapshot);
    EXPECT_EQ((*marked)->generation, 2u);

    write(wal, "records logged behind the replay");
    empty_behind();
    EXPECT_EQ(file_text(dir_ / wal), "records logged behind the replay");

    ASSERT_TRUE(remove_state_file(run_dir, kHistogramsCommittedFile).ok());
    empty_behind();
    EXPECT_EQ(file_text(dir_ / wal), "records logged behind the replay");
}

// A file that is not a replay of the run goes aside as it is, and is taken
// as none: nothing of it is sent, and a run goes on without it.
TEST_F(CommittedHistograms, AFileThatIsNotTheRunsReplayIsKeptAside) {
    const std::string other = R"({"run_id":"beef0002","histograms_tsv":"sk-1\tw\t1\t[0.0,1.0]\t[3]\t4.000\n",)"
                              R"("snapshot":{},"generation":2})";
    for (const std::string& text : {std::string(), std::string("{"), std::string("not json"),
                                     std::string(R"({"run_id":"r1","histograms_tsv":"","snapshot":1,"wal_truncated":"yes"})"),
                                     std::string(R"({"run_id":"r1","histograms_tsv":"","snapshot":1,"generation":"2"})"),
                                     std::string(R"({"run_id":"r1","histograms_tsv":7,"snapshot":1})"),
                                     std::string(R"({"run_id":"r1","histograms_tsv":""})"), other}) {
        SCOPED_TRACE(text);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(kHistogramsCommittedFile, text);
        auto opened = open_committed_histograms(run(), "r1", "test");
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        EXPECT_FALSE(opened->has_value());
        const auto left = names();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind(std::string(kHistogramsCommittedFile) + ".unreadable-", 0), 0u) << left[0];
        EXPECT_EQ(file_text(dir_ / left[0]), text);

        FakeReplayIngest ingest;
        auto completed = complete(ingest, run(), BatchLimits{});
        ASSERT_TRUE(completed.ok());
        EXPECT_FALSE(completed->has_value());
        EXPECT_TRUE(ingest.calls.empty());
    }
}

// What cannot be read at all is no damaged file: it fails as it did, and
// stays where it is.
TEST_F(CommittedHistograms, AFileThatCannotBeReadFailsAndStays) {
    fs::create_directories(dir_ / kHistogramsCommittedFile);
    auto opened = open_committed_histograms(run(), "r1", "test");
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(names(), std::vector<std::string>{kHistogramsCommittedFile});
}

// Limits that are not four unsigned numbers cut the rows with the default
// histogram limits in every process, whatever its own; a file without
// limits (an earlier release's) with the completer's own.
TEST_F(CommittedHistograms, RecordedLimitsTheCompleterCannotReadAreTheDefaults) {
    const std::string head = R"({"run_id":"r1","histograms_tsv":")";
    std::string rows;
    for (int step = 0; step < 40; ++step) rows += "sk-1\\tw\\t" + std::to_string(step) + "\\t[0.0,1.0]\\t[3]\\t4.000\\n";
    const std::string tail = R"(","snapshot":{"run_id":"r1"},"generation":2)";
    struct Case {
        std::string limits;  // the member, if any
        bool unreadable;
        std::vector<std::size_t> cut;  // histograms a batch, for every completer
    };
    const std::vector<Case> cases{
        {R"(,"batch_limits":"10")", true, {32, 8}},
        {R"(,"batch_limits":-1)", true, {32, 8}},
        {R"(,"batch_limits":{"rows":1})", true, {32, 8}},
        {R"(,"batch_limits":{"rows":1,"bytes":2,"histogram_points":3,"histogram_bytes":-4})", true, {32, 8}},
        {R"(,"batch_limits":{"rows":1,"bytes":2,"histogram_points":25,"histogram_bytes":100000})", false, {25, 15}},
    };
    for (const Case& c : cases) {
        for (std::uint64_t own_points : {2u, 50u}) {
            SCOPED_TRACE(c.limits + " completed with " + std::to_string(own_points));
            write(kHistogramsCommittedFile, head + rows + tail + c.limits + "}");
            auto opened = open_committed_histograms(run(), "r1", "test");
            ASSERT_TRUE(opened.ok() && *opened);
            EXPECT_EQ((*opened)->batch_limits_unreadable(), c.unreadable);
            BatchLimits own;
            own.max_histogram_points = own_points;
            FakeReplayIngest ingest;
            ASSERT_TRUE(complete(ingest, run(), own).ok());
            std::vector<std::size_t> cut;
            for (const auto& [kind, sent] : ingest.calls)
                if (kind == "batch") cut.push_back(std::size_t(std::count(sent.begin(), sent.end(), '\n')));
            EXPECT_EQ(cut, c.cut);
            EXPECT_FALSE(fs::exists(dir_ / kHistogramsCommittedFile));
        }
    }
    // Written again (a reporter empties the log behind it), the defaults
    // are written down, and cut the same.
    write(kHistogramsCommittedFile, head + rows + tail + R"(,"batch_limits":"10"})");
    auto opened = open_committed_histograms(run(), "r1", "test");
    ASSERT_TRUE(opened.ok() && *opened);
    ASSERT_TRUE(empty_log_behind_committed_histograms(run(), "run-r1.velmora", **opened).ok());
    auto again = read_pending_histogram_replay(run(), kHistogramsCommittedFile);
    ASSERT_TRUE(again.ok() && *again && (*again)->batch_limits);
    EXPECT_FALSE((*again)->batch_limits_unreadable);
    EXPECT_EQ((*again)->batch_limits->max_histogram_points, 32u);
    EXPECT_EQ((*again)->batch_limits->max_histogram_bytes, 524288u);
}

// Rows, then the snapshot, then the file retired (the log emptied first):
// a step that fails leaves the file, and the next completion sends the
// same batches and the snapshot.
TEST_F(CommittedHistograms, CompletedInOneOrderAndKeptUntilTheSnapshotLanded) {
    const HeldFolder run_dir = run();
    const fs::path wal = "run-r1.velmora";
    PendingHistogramReplay r = replay();
    r.batch_limits = BatchLimits{10, 100, 2, 1000};
    ASSERT_TRUE(write_pending_histogram_replay(run_dir, kHistogramsCommittedFile, r).ok());
    write(wal, "the replay's records");
    write(kPendingSnapshotFile, R"({"run_id":"r1","name":"pending"})");

    for (const char* refused : {"batch", "snapshot"}) {
        SCOPED_TRACE(refused);
        FakeReplayIngest failing;
        failing.fail[refused] = true;
        EXPECT_FALSE(complete(failing, run_dir, BatchLimits{}, &wal).ok());
        EXPECT_EQ(failing.kinds().back(), refused);
        EXPECT_TRUE(fs::exists(dir_ / kHistogramsCommittedFile));
        EXPECT_EQ(file_text(dir_ / wal), "the replay's records");
    }

    FakeReplayIngest ingest;
    auto completed = complete(ingest, run_dir, BatchLimits{}, &wal);
    ASSERT_TRUE(completed.ok() && *completed) << (completed.ok() ? "" : completed.error().display());
    EXPECT_EQ(ingest.kinds(), (std::vector<std::string>{"batch", "batch", "snapshot"}));
    EXPECT_EQ(ingest.calls[1].second, "sk-1\tw\t3\t[0.0,1.0]\t[3]\t4.000\n");
    EXPECT_EQ((*completed)->snapshot.value("current_step", 0), 4);
    EXPECT_EQ((*completed)->snapshot.value("name", ""), "pending");
    EXPECT_EQ(ingest.calls[2].second, json_compact((*completed)->snapshot));
    EXPECT_FALSE(fs::exists(dir_ / kHistogramsCommittedFile));
    EXPECT_EQ(file_text(dir_ / wal), "");
}

}  // namespace
}  // namespace velmora
