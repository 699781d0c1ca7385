/*
 * Exercises a whole sync attempt over a run folder on disk, with a fake ingest service recording
 * what it is sent. A test writes a log and state files, then attempt recovers the folder with
 * recover_run_dir and hands the result to replay_recovered_run. The checks cover the order and
 * bodies of the recorded calls and what is left on disk. The failure tests make the fake refuse a
 * call and then run a second attempt on the same folder, so the files of the first attempt are the
 * only link between the two.
 */
#include "sync/replay.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud/ingest_replies.hpp"
#include "common/run_coro.hpp"
#include "basics/text.hpp"
#include "sync/fake_sync_ingest.hpp"
#include "sync/repairs.hpp"
#include "sync/wal_fixture.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"
#include "support/inflight_batch_of.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// Fixture for one run, r1, in a fresh test folder. State passes between attempts through this
// folder, not through members, so a second attempt sees what a new sync process would find there.
class Replay : public testing::TestDirTest {
protected:
    // Leaves the run as a reporter that has ended would: metadata with its pid, and a pending
    // finish holding an exit stop. That pending finish is where the "stop" at the end of the
    // expected call lists comes from.
    void SetUp() override {
        TestDirTest::SetUp();
        fs::create_directories(dir_ / "files");
        write_text(dir_ / "files" / "velmora-metadata.json", R"({"run_id":"r1","reporter_pid":2147483000})");
        write_text(dir_ / ".velmora-pending-finish.json",
                   R"({"stop":{"kind":"exit","at":1,"payload":{"code":0}}})");
    }
    fs::path wal() const { return dir_ / "run-r1.velmora"; }
    // Opens the folder anew on each call. ASSERT_TRUE cannot be used in a function that returns a
    // value, so a failed open is recorded by EXPECT_TRUE and an empty HeldFolder is returned.
    HeldFolder run_dir() const {
        auto held = HeldFolder::open(dir_);
        EXPECT_TRUE(held);
        return held ? *held : HeldFolder();
    }
    fs::path file(const char* name) const { return dir_ / name; }

    // One sync attempt: recover from disk, then replay.
    Status attempt(FakeSyncIngest& ingest, BatchLimits limits = {}) {
        // The storage key is read from disk each time, as a sync starting afresh would do. The
        // first attempt in a folder has none; a later one finds the key that registering the run
        // stored there.
        Json metadata = read_metadata_object_or_empty(run_dir());
        std::optional<std::string> key;
        if (metadata.contains("storage_key")) key = metadata["storage_key"].get<std::string>();
        // The log is passed by file name alone, since the held folder already says where it is.
        // The pid is the one SetUp puts in the metadata.
        auto recovered = recover_run_dir(run_dir(), wal().filename(), 2147483000, key, "r1");
        if (!recovered) return recovered.error();
        return run_coro(replay_recovered_run("r1", ingest, *recovered, limits));
    }

    // Writes an init record, then the scalars, then the histograms. Scalar i has step i, value 0.5
    // * i and time 100 + i, so i = 2 is sent as step 2, 1.000000, 102.000. Histogram i has step i
    // and time 200 + i. The literal rows in the tests below depend on these formulas.
    void write_mixed_wal(int scalars, int histograms) {
        std::vector<J> records{init_record({"loss"})};
        for (int i = 1; i <= scalars; ++i) records.push_back(m_record(i, 100.0 + i, {0.5 * i}));
        for (int i = 1; i <= histograms; ++i) records.push_back(histogram_record("h", i, 200.0 + i));
        write_wal(wal(), records);
    }

};

// The path without failures, with every kind of call the replay makes from log and state files.
// Scalars and histograms go out as separate batches, scalars first, and the stop comes last.
TEST_F(Replay, FullRunInOrderAndNothingLeftBehind) {
    write_mixed_wal(2, 1);
    // This snapshot says step 1 while the log reaches step 2, so the whole snapshot sent after the
    // batches must have been brought forward from the log.
    write_text(file(".velmora-pending-snapshot.json"), R"({"run_id":"r1","current_step":1,"name":"n","warnings":[]})");
    write_text(file(".velmora-run-config-state.json"), R"({"config":{"lr":0.1},"metric_definitions":null})");
    write_text(dir_ / "files" / "output.log", "hello\n");
    write_text(dir_ / "files" / "diff.patch", "diff\n");

    FakeSyncIngest ingest;
    auto st = attempt(ingest);
    ASSERT_TRUE(st.ok()) << st.error().display();
    EXPECT_EQ(ingest.kinds(), (std::vector<std::string>{"init", "snapshot", "batch", "batch", "snapshot", "config",
                                                        "log", "diff", "stop"}));
    // The early snapshot carries only the idempotent fields; the last one is whole.
    EXPECT_FALSE(ingest.calls[1].body.contains("warnings"));
    EXPECT_EQ(json_compact(ingest.calls[4].body),
              R"({"run_id":"r1","current_step":2,"name":"n","warnings":[],"next_implicit_step":2})");
    EXPECT_EQ(ingest.calls[2].scalar_tsv, "sk-1\tloss\t1\t0.500000\t101.000\nsk-1\tloss\t2\t1.000000\t102.000\n");
    EXPECT_EQ(ingest.calls[2].histogram_tsv, "");
    EXPECT_EQ(ingest.calls[3].histogram_tsv, "sk-1\th\t1\t[0.0,0.5,1.0]\t[3,4]\t201.000\n");
    EXPECT_EQ(ingest.calls[3].generation, 4u);

    // The log is emptied but stays in place: file_size would throw if the file were gone.
    EXPECT_EQ(fs::file_size(wal()), 0u);
    for (const char* gone : {".velmora-pending-snapshot.json", ".velmora-pending-histograms-prepared.json",
                             ".velmora-pending-histograms-committed.json", ".velmora-run-config-state.json",
                             ".velmora-pending-finish.json"})
        EXPECT_FALSE(fs::exists(file(gone))) << gone;
    // Once the stop is confirmed, the pending finish gives way to a finish record that holds the
    // same stop.
    auto record = read_finish_record(run_dir());
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->stop["kind"], "exit");
    EXPECT_EQ(read_metadata_object_or_empty(run_dir())["storage_key"], "sk-1");
}

// Five rows with at most two to a batch go out as 2, 2 and 1.
TEST_F(Replay, BacklogGoesOutInBatchesWithinTheLimits) {
    write_mixed_wal(5, 0);
    BatchLimits limits;
    limits.max_batch_rows = 2;
    FakeSyncIngest ingest;
    ASSERT_TRUE(attempt(ingest, limits).ok());
    auto batches = ingest.of("batch");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(count_lines(batches[0].scalar_tsv), 2u);
    EXPECT_EQ(count_lines(batches[2].scalar_tsv), 1u);

    // Histogram-only logs are cut by the histogram limits.
    write_mixed_wal(0, 3);
    // The first attempt used up the pending finish, so the second needs a new one to have a stop
    // to send.
    write_text(file(".velmora-pending-finish.json"), R"({"stop":{"kind":"exit","at":1}})");
    // Each histogram counts as one point, so three of them under a limit of two are cut as 2 and
    // 1.
    limits.max_histogram_points = 2;
    FakeSyncIngest second;
    ASSERT_TRUE(attempt(second, limits).ok());
    auto hist = second.of("batch");
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(count_lines(hist[0].histogram_tsv), 2u);
    EXPECT_EQ(count_lines(hist[1].histogram_tsv), 1u);
}

// Rows 1 and 2 land in the first batch and row 3 is refused in the second. The histogram must wait
// behind the scalars, and the log must be kept.
TEST_F(Replay, FailedScalarBatchKeepsTheLogAndTheRetryRepeatsTheSameBatches) {
    write_mixed_wal(3, 1);
    BatchLimits limits;
    limits.max_batch_rows = 2;
    FakeSyncIngest first;
    // The number picks which batch post is refused, here the second. The fake still records a
    // refused call, which is why its rows can be compared below.
    first.fail["batch"] = 2;
    auto st = attempt(first, limits);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "batch refused by the test");
    // Histograms are not prepared until the scalar batches have landed, so a failure among the
    // scalars leaves no prepared file.
    EXPECT_FALSE(fs::exists(file(".velmora-pending-histograms-prepared.json")));
    EXPECT_GT(fs::file_size(wal()), 0u);
    EXPECT_TRUE(first.of("stop").empty());

    // The failed batch goes again as it was, the one that landed not at
    // all, then the histograms.
    FakeSyncIngest second;
    ASSERT_TRUE(attempt(second, limits).ok());
    // The fake records a stored body that is sent again as "batch_body" and a batch cut from the
    // log as "batch". The two kinds show which way a row went out.
    auto resent = second.of("batch_body");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].body.value("datapoints_tsv", ""), first.of("batch")[1].scalar_tsv);
    auto retried = second.of("batch");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].scalar_tsv, "");
    EXPECT_EQ(count_lines(retried[0].histogram_tsv), 1u);
}

// By the time the histograms are posted the log is already empty, so the committed file has to
// carry them to the next sync.
TEST_F(Replay, FailedHistogramCommitIsResentUnchangedWithoutRegisteringAgain) {
    write_mixed_wal(1, 2);
    FakeSyncIngest first;
    first.fail["batch"] = 2;  // the committed histograms
    ASSERT_FALSE(attempt(first).ok());
    EXPECT_TRUE(fs::exists(file(".velmora-pending-histograms-committed.json")));
    EXPECT_EQ(fs::file_size(wal()), 0u);

    FakeSyncIngest second;
    auto st = attempt(second);
    ASSERT_TRUE(st.ok()) << st.error().display();
    // There is no "init": the log has no records left to register from, and the storage key is
    // already known from the first attempt.
    EXPECT_EQ(second.kinds(), (std::vector<std::string>{"batch", "snapshot", "stop"}));
    const auto before = first.of("batch")[1];
    const auto after = second.of("batch")[0];
    EXPECT_EQ(after.histogram_tsv, before.histogram_tsv);
    EXPECT_EQ(after.scalar_tsv, "");
    EXPECT_EQ(after.storage_key, before.storage_key);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_FALSE(fs::exists(file(".velmora-pending-histograms-committed.json")));
}

// A refused snapshot does not keep the output log from being uploaded, but it does hold back the
// stop, so the run is not ended with a stale snapshot.
TEST_F(Replay, FailedSnapshotHoldsTheStopBackUntilTheNextSync) {
    write_mixed_wal(2, 0);
    write_text(dir_ / "files" / "output.log", "log\n");
    FakeSyncIngest first;
    first.fail["snapshot"] = 0;
    auto st = attempt(first);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(),
              "Metrics synced for r1, but snapshot repair is still pending: snapshot refused by the test");
    EXPECT_EQ(first.kinds(), (std::vector<std::string>{"init", "batch", "snapshot", "log"}));
    EXPECT_TRUE(fs::exists(file(".velmora-pending-snapshot.json")));

    FakeSyncIngest second;
    ASSERT_TRUE(attempt(second).ok());
    // The batch landed in the first attempt and is not repeated. The output log is sent again
    // although it was uploaded before.
    EXPECT_EQ(second.kinds(), (std::vector<std::string>{"snapshot", "log", "stop"}));
    // The step comes from the pending snapshot on disk, which the first attempt had already
    // brought up to the last row.
    EXPECT_EQ(second.calls[0].body["current_step"], 2);
}

// The pending finish stays until the stop is confirmed, and no finish record may exist before
// that: a later sync would take such a record as proof that the run had ended.
TEST_F(Replay, FailedStopIsTheOnlyThingSentAgain) {
    write_mixed_wal(1, 0);
    FakeSyncIngest first;
    first.fail["stop"] = 0;
    auto st = attempt(first);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Failed to stop run r1: stop refused by the test");
    EXPECT_TRUE(fs::exists(file(".velmora-pending-finish.json")));
    EXPECT_FALSE(fs::exists(file(kFinishRecordFileName)));

    FakeSyncIngest second;
    ASSERT_TRUE(attempt(second).ok());
    EXPECT_EQ(second.kinds(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(second.calls[0].body, first.of("stop")[0].body);
}

TEST_F(Replay, InflightBatchesGoFirstUnchangedAndTheirRowsAreNotSentAgain) {
    write_mixed_wal(3, 0);
    // The reporter had posted the first two steps when it died.
    InflightBatch posted;
    // The entry carries its own storage key and batch id. The id is computed from the key, a kind
    // and the exact row text, so the body has to go out unchanged to keep the same id.
    posted.storage_key = "sk-1";
    posted.scalar_chunks = 2;
    posted.body = Json::object();
    posted.body["run_id"] = "r1";
    posted.body["generation"] = 3;
    posted.body["datapoints_tsv"] = "sk-1\tloss\t1\t0.500000\t101.000\nsk-1\tloss\t2\t1.000000\t102.000\n";
    posted.body["datapoints_batch_id"] =
        ingest_batch_id("sk-1", "datapoints_raw", posted.body["datapoints_tsv"].get<std::string>());
    ASSERT_TRUE(write_inflight_batches(run_dir(), InflightBatches{"r1", {posted}}).ok());

    FakeSyncIngest ingest;
    ASSERT_TRUE(attempt(ingest).ok());
    // The stored body goes before "init", as it needs nothing from registering. Its two rows are
    // then skipped in the log, which leaves row 3 for the new batch.
    EXPECT_EQ(ingest.kinds(), (std::vector<std::string>{"batch_body", "init", "batch", "snapshot", "stop"}));
    EXPECT_EQ(json_compact(ingest.calls[0].body), json_compact(posted.body));
    EXPECT_EQ(ingest.of("batch")[0].scalar_tsv, "sk-1\tloss\t3\t1.500000\t103.000\n");
    // The snapshot still counts rows carried by the stored batch, not just those of the new one.
    EXPECT_EQ(ingest.of("snapshot")[0].body["current_step"], 3);
    EXPECT_FALSE(fs::exists(file(kInflightBatchesFileName.data())));
}

// A batch of run r1 as a reporter persisted it, with the ids of its rows.
InflightBatch persisted_batch(const std::string& scalar, const std::string& hist = "") {
    return inflight_batch_of("sk-1", scalar, hist);
}

TEST_F(Replay, ConfirmedBatchesAreNotResentButTheirRowsAreSkipped) {
    write_mixed_wal(3, 1);
    // Step 1 landed and was confirmed (kept in its short form); step 2 and
    // the histogram were in flight.
    InflightBatch landed = persisted_batch("sk-1\tloss\t1\t0.500000\t101.000\n", "");
    landed.confirm();
    InflightBatch flying = persisted_batch("sk-1\tloss\t2\t1.000000\t102.000\n",
                                 "sk-1\th\t1\t[0.0,0.5,1.0]\t[3,4]\t201.000\n");
    ASSERT_TRUE(write_inflight_batches(run_dir(), InflightBatches{"r1", {landed, flying}}).ok());

    FakeSyncIngest ingest;
    ASSERT_TRUE(attempt(ingest).ok());
    // One "batch_body" for two entries: the confirmed batch is not posted, yet its row is still
    // skipped when the log is read.
    EXPECT_EQ(ingest.kinds(), (std::vector<std::string>{"batch_body", "init", "batch", "snapshot", "stop"}));
    EXPECT_EQ(json_compact(ingest.calls[0].body), json_compact(flying.body));
    auto rows = ingest.of("batch");
    EXPECT_EQ(rows[0].scalar_tsv, "sk-1\tloss\t3\t1.500000\t103.000\n");
    // The histogram went out inside the resent body, so its log record is passed over as well.
    EXPECT_EQ(rows[0].histogram_tsv, "");
}

// A batch resent first by a second reporter sits behind rows no batch
// carried; the batch that reporter then cut from those rows (running across
// the resent one) is found in front of it, and no row goes out again.
TEST_F(Replay, BatchCutFromRowsInFrontOfAResentBatchIsFoundThere) {
    for (bool resent_confirmed : {false, true}) {
        SCOPED_TRACE(resent_confirmed ? "resent batch confirmed" : "resent batch unanswered");
        // The test framework runs SetUp once for the whole test, so the second pass clears and
        // rebuilds the folder by hand.
        TearDown();
        SetUp();
        write_mixed_wal(5, 0);
        InflightBatch resent = persisted_batch("sk-1\tloss\t3\t1.500000\t103.000\nsk-1\tloss\t4\t2.000000\t104.000\n");
        if (resent_confirmed) resent.confirm();
        // Holds rows 1, 2 and 5, around rows 3 and 4 of the other entry. Together the two entries
        // account for all five rows of the log, so nothing is left to cut.
        InflightBatch cut_after = persisted_batch(
            "sk-1\tloss\t1\t0.500000\t101.000\nsk-1\tloss\t2\t1.000000\t102.000\n"
            "sk-1\tloss\t5\t2.500000\t105.000\n");
        ASSERT_TRUE(
            write_inflight_batches(run_dir(), InflightBatches{"r1", {resent, cut_after}}).ok());

        FakeSyncIngest ingest;
        ASSERT_TRUE(attempt(ingest).ok());
        std::vector<std::string> kinds{"batch_body", "init", "snapshot", "stop"};
        // An unanswered batch is posted again ahead of cut_after; a confirmed one is not. In both
        // cases cut_after is the last body sent.
        if (!resent_confirmed) kinds.insert(kinds.begin(), "batch_body");
        EXPECT_EQ(ingest.kinds(), kinds);
        EXPECT_EQ(json_compact(ingest.of("batch_body").back().body), json_compact(cut_after.body));
        EXPECT_TRUE(ingest.of("batch").empty());
    }
}

// Reads the in-flight file as each batch is posted.
class FileAtPost : public FakeSyncIngest {
public:
    explicit FileAtPost(HeldFolder run_dir) : run_dir_(std::move(run_dir)) {}
    std::vector<InflightBatches> files;
    std::vector<std::string> posted;
    // The file is read before the fake accepts or refuses the batch, so the copy shows what a
    // process killed at this point would leave behind.
    boost::asio::awaitable<Status> post_batch_text(std::string text) override {
        auto read = read_inflight_batches(run_dir_);
        // A missing or unreadable file is kept as an empty entry, so files and posted stay matched
        // index by index.
        files.push_back(read.ok() && read->has_value() ? **read : InflightBatches{});
        posted.push_back(text);
        co_return co_await FakeSyncIngest::post_batch_text(std::move(text));
    }

private:
    HeldFolder run_dir_;
};

// Each batch is in the in-flight file before it is posted, behind one entry
// for the batches confirmed before it; a sync that ends on a failed batch
// leaves it there, and the next sync resends it and nothing else.
TEST_F(Replay, EachBatchIsOnDiskBeforeItIsPostedAndAFailedOneIsHandedOn) {
    // Five rows are cut as 1-2, 3-4 and 5, and the third post is refused.
    write_mixed_wal(5, 0);
    BatchLimits limits;
    limits.max_batch_rows = 2;
    FileAtPost first(run_dir());
    first.fail["batch"] = 3;
    ASSERT_FALSE(attempt(first, limits).ok());
    ASSERT_EQ(first.files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& batches = first.files[i].batches;
        // The first post finds its own entry alone. Later ones find two, because the confirmed
        // batches are folded into one entry instead of piling up.
        ASSERT_EQ(batches.size(), i == 0 ? 1u : 2u);
        EXPECT_FALSE(batches.back().confirmed);
        EXPECT_EQ(json_compact(batches.back().body), first.posted[i]);
        if (i == 0) continue;
        ASSERT_TRUE(batches[0].confirmed && batches[0].replayed);
        // The count is cumulative: 2 records are behind the second post and 4 behind the third.
        EXPECT_EQ(batches[0].replayed->scalar_records, 2 * i);
        EXPECT_EQ(batches[0].replayed->histogram_records, 0u);
    }
    auto left = read_inflight_batches(run_dir());
    ASSERT_TRUE(left.ok() && left->has_value());
    ASSERT_EQ((*left)->batches.size(), 2u);
    EXPECT_EQ(json_compact((*left)->batches[1].body), first.posted[2]);

    FakeSyncIngest second;
    ASSERT_TRUE(attempt(second, limits).ok());
    // The snapshot persisted by the first attempt goes early, idempotent
    // fields only, then whole.
    EXPECT_EQ(second.kinds(), (std::vector<std::string>{"batch_body", "init", "snapshot", "snapshot", "stop"}));
    EXPECT_EQ(json_compact(second.calls[0].body), first.posted[2]);
    EXPECT_FALSE(fs::exists(file(kInflightBatchesFileName.data())));
}

// A batch sent again is marked confirmed in the file before the replay
// posts anything else.
TEST_F(Replay, AResentBatchIsConfirmedOnDiskBeforeTheNextPost) {
    write_mixed_wal(3, 0);
    InflightBatch flying = persisted_batch("sk-1\tloss\t1\t0.500000\t101.000\n");
    ASSERT_TRUE(write_inflight_batches(run_dir(), InflightBatches{"r1", {flying}}).ok());
    FileAtPost ingest(run_dir());
    ASSERT_TRUE(attempt(ingest).ok());
    // The resend does not pass through post_batch_text, so the one reading is from the new batch
    // cut out of rows 2 and 3.
    ASSERT_EQ(ingest.files.size(), 1u);
    const auto& batches = ingest.files[0].batches;
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(batches[0].confirmed);
    // Confirming an entry drops its row text from the file.
    EXPECT_FALSE(batches[0].body.contains("datapoints_tsv"));
    EXPECT_EQ(ingest.of("batch")[0].scalar_tsv,
              "sk-1\tloss\t2\t1.000000\t102.000\nsk-1\tloss\t3\t1.500000\t103.000\n");
}

// Without an init record the rows cannot be tied to a registered run: no batch or snapshot is
// sent, and the log is emptied so that it does not hold up the stop.
TEST_F(Replay, LogWithoutInitIsDroppedAndTheRunStillStops) {
    write_wal(wal(), {m_record(1, 1.0, {1.0})});
    FakeSyncIngest ingest;
    ASSERT_TRUE(attempt(ingest).ok());
    EXPECT_EQ(ingest.kinds(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(fs::file_size(wal()), 0u);
}

// With no log there is nothing to register from, so no storage key is ever obtained and the upload
// of the patch fails.
TEST_F(Replay, ArtifactsNeedAStorageKey) {
    write_text(dir_ / "files" / "diff.patch", "d");
    FakeSyncIngest ingest;
    auto st = attempt(ingest);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Cannot upload artifacts for r1: missing storage_key");
}

}  // namespace
}  // namespace velmora
