// A run's history from W&B into ClickHouse: Parquet segments with their
// refreshes and retries, live windows, progress, cancellation, media
// references, and the shortfall warnings of a live run.

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "import_job/history_transfer.hpp"
#include "import_job/transfer_test_support.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_parts.hpp"

namespace velmora {
namespace {
using namespace velmora::testing;
namespace fs = std::filesystem;

// Exercises the transfer of one run's history from the fake W&B to the fake ClickHouse along two
// paths: Parquet segments given as a list of URLs, and live windows that may be read when that
// list is empty. A test puts segments or rows on the fake, calls transfer(), which runs the
// coroutine to its end, and then compares the result with the stored rows, the run updates on the
// control plane and state_. The fakes and the fixture's members keep what earlier transfers left,
// so tests that loop over transfers reset the fakes for each case.
fs::path fixture_path(const std::string& name) {
    return fs::path(VELMORA_SOURCE_DIR) / "tests/import_wandb/fixtures" / name;
}

// Points of the fixture files as the converter reads them.
std::pair<std::size_t, std::size_t> fixture_points(const std::vector<std::string>& names) {
    std::size_t s = 0, h = 0;
    for (auto& n : names) {
        // Each file is read on its own and the counts are added up, so the expected totals follow
        // the fixtures and no number has to be kept here.
        auto p = read_history_points(kExternalId, testing::history_parts({fixture_path(n)}));
        EXPECT_TRUE(p.ok());
        s += p->scalars.size();
        h += p->histograms.size();
    }
    return {s, h};
}

class HistoryTransferTest : public TransferTest {
protected:
    // Run r1's segments: the fixture files, in order. Their object keys.
    std::vector<std::string> set_segments(const std::vector<std::string>& names) {
        Json segments = Json::array();
        // Parquet is binary and the control request is JSON, so the bytes travel as base64. The
        // position in the list is the segment index: keys[0] is the object to expire or script for
        // segment 0.
        for (auto& n : names) segments.push_back({{"data_b64", base64_encode(read_fixture("import_wandb/fixtures/" + n))}});
        Json r = Json::parse(fake_wandb().control(
            "POST", "/_fake/history",
            json_compact(Json{{"entity", "E"}, {"project", "P"}, {"run", "r1"}, {"segments", segments}})));
        return r["keys"].get<std::vector<std::string>>();
    }
    void set_live_rows(Json rows) {
        fake_wandb().control("POST", "/_fake/live",
                             json_compact(Json{{"entity", "E"}, {"project", "P"}, {"run", "r1"}, {"rows", rows}}));
    }
    std::vector<std::string> urls() {
        // This is a real listing through the fake's GraphQL endpoint, so it counts in
        // graphql_calls("ParquetHistory"). A URL taken here goes stale if its key is expired
        // afterwards.
        auto u = run_coro(fetch_parquet_history_urls(ctx_.wandb, "E", "P", "r1"));
        EXPECT_TRUE(u.ok());
        return u.ok() ? *u : std::vector<std::string>{};
    }
    Result<HistoryTransferEnd> transfer(std::vector<std::string> list) {
        // The transfer changes state_ in place, which is why tests read progress, max_step and the
        // media index from it afterwards.
        return run_in_job(transfer_run_history(ctx_, state_, std::move(list)));
    }
    std::size_t graphql_calls(const std::string& op) {
        std::size_t n = 0;
        // All operations are posted to the same path, so the query text has to tell them apart.
        // The match is by substring: "History" would also count "HistoryPage", so pass the full
        // operation name.
        for (auto& r : fake_wandb().requests_of("api"))
            if (r["path"] == "/graphql" && Json::parse(r["body"].get<std::string>())["query"].get<std::string>().find(
                                               "query " + op) != std::string::npos)
                ++n;
        return n;
    }
    std::vector<Json> events() {
        std::vector<Json> out;
        // One request can carry several events. Flattening them makes the size a count of events
        // and not of requests.
        for (auto& r : control_plane().requests_to("events"))
            for (auto& e : r["json"]["events"]) out.push_back(e);
        return out;
    }
};

TEST_F(HistoryTransferTest, SegmentsLandInOrderAndTheLastOneIsCheckpointed) {
    add_wandb_run();
    set_segments({"history_0.parquet", "history_1.parquet", "media_history.parquet"});
    auto end = transfer(urls());
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(*end, HistoryTransferEnd::Done);

    auto [scalars, histograms] = fixture_points({"history_0.parquet", "history_1.parquet", "media_history.parquet"});
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), scalars);
    EXPECT_EQ(clickhouse_rows("histograms_raw").size(), histograms);
    // The start, then one checkpoint once every segment is in.
    auto updates = run_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["status"], "history");
    EXPECT_EQ(updates[0]["segments_discovered"], 3);
    EXPECT_EQ(updates[0]["segments_completed"], 0);
    EXPECT_EQ(updates[1]["segments_completed"], 3);
    EXPECT_EQ(updates[1]["current_step"], state_.max_step);
    EXPECT_EQ(last_progress_, state_.progress);
    // Snapshots go out once per segment, three here, while the checkpoint after the start covers
    // all three segments together.
    EXPECT_EQ(control_plane().state()["snapshots"].size(), 3u);
    EXPECT_TRUE(state_.media_index.count("media/images/img_0.png"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(HistoryTransferTest, AnExpiredUrlIsRefreshedAndLaterSegmentsUseTheNewList) {
    add_wandb_run();
    auto keys = set_segments({"history_0.parquet", "history_1.parquet"});
    auto first = urls();
    // Both URLs die after the listing. Segment 0 forces a refresh; if segment 1 still used the old
    // list, it would need another one and the listing count would be 3 instead of 2.
    fake_wandb().expire(keys[0]);
    fake_wandb().expire(keys[1]);
    auto end = transfer(first);
    ASSERT_TRUE(end.ok()) << end.error().display();
    // The test's own listing, then one refresh.
    EXPECT_EQ(graphql_calls("ParquetHistory"), 2u);
    EXPECT_EQ(state_.progress.segments_completed, 2u);
}

// The job's 16 segment permits are shared by all runs: with none free, no
// segment is downloaded.
TEST_F(HistoryTransferTest, SegmentsWaitForTheJobsDownloadPermits) {
    add_wandb_run();
    set_segments({"history_0.parquet"});
    auto list = urls();
    auto& permits = ctx_.limits.history_segments;
    // Takes the full set of permits before the transfer starts, so its first segment has to queue.
    ASSERT_TRUE(permits->try_acquire(kHistorySegmentPermits));
    // transfer() blocks, so it needs its own thread while this one watches the semaphore and later
    // frees the permits.
    auto running = std::async(std::launch::async, [&] { return transfer(list); });
    ASSERT_TRUE(wait_until([&] { return permits->waiting() == 1; }));
    // Checked after waiting() reached 1: the transfer is known to be queued, so the empty list
    // does not merely mean that it had not started yet.
    EXPECT_TRUE(fake_wandb().requests_of("storage").empty());
    permits->release(kHistorySegmentPermits);
    auto end = running.get();
    ASSERT_TRUE(end.ok()) << end.error().display();
    // The full count shows that the transfer gave its own permit back.
    EXPECT_EQ(permits->available(), kHistorySegmentPermits);
    EXPECT_EQ(state_.progress.segments_completed, 1u);
}

TEST_F(HistoryTransferTest, SegmentDownloadFailures) {
    struct Case {
        const char* name;
        std::function<void(const std::vector<std::string>& keys)> arrange;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"expires three times", [](auto& keys) { fake_wandb().expire(keys[0], true); },
         "Failed to download history segment 0: Download failed after refreshing presigned URL"},
        {"a 404 fails at once",
         [](auto& keys) { fake_wandb().script("storage:" + keys[0], "[404]"); },
         "Failed to download history segment 0: Download failed (404"},
        {"the manifest changed",
         [this](auto& keys) {
             // Expiring segment 0 forces a refresh, and the new listing has three segments where
             // the transfer started with two. Segments are matched by position, so a list of
             // another length ends the transfer.
             fake_wandb().expire(keys[0]);
             set_segments({"history_0.parquet", "history_1.parquet", "history_2.parquet"});
         },
         "Failed to download history segment 0: W&B parquet manifest changed while refreshing P/r1: expected 2 "
         "segments, got 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_wandb().reset();
        // A new clock per case keeps the sleeps of one case out of the next. ctx_ holds its own
        // pointer and has to be switched as well, or the check below would look at a clock nobody
        // uses.
        clock_ = std::make_shared<ManualClock>();
        ctx_.clock = clock_;
        add_wandb_run();
        auto keys = set_segments({"history_0.parquet", "history_1.parquet"});
        auto list = urls();
        // Must follow urls(): the list has to be taken while the links still work and the manifest
        // still has two segments.
        c.arrange(keys);
        auto end = transfer(list);
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().display().rfind(c.error_prefix, 0), 0u) << end.error().display();
        // None of these failures backs off: an expired link is refreshed without a wait, and a 404
        // or a changed manifest ends the transfer directly.
        EXPECT_TRUE(clock_->sleeps().empty());
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(HistoryTransferTest, RetryableFailuresTryTheSegmentAgainAfter2sThen4s) {
    add_wandb_run();
    auto keys = set_segments({"history_0.parquet"});
    // Each attempt's own four requests answer 500, twice over.
    fake_wandb().script("storage:" + keys[0], "[500,500,500,500,500,500,500,500]");
    auto end = transfer(urls());
    ASSERT_TRUE(end.ok()) << end.error().display();
    // Eight 500 replies at four per attempt use up attempts 0 and 1. The 2 s and 4 s waits follow
    // them, and the third attempt finds the script empty and succeeds.
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    std::vector<std::string> retries;
    for (auto& w : warnings())
        if (w.rfind("history parquet download failed after internal retries", 0) == 0) retries.push_back(w);
    ASSERT_EQ(retries.size(), 2u);
    // Attempts count from 0. refresh_attempt stays 0 because a 500 is retried with the same link,
    // unlike an expired one.
    EXPECT_NE(retries[0].find("segment_index=0 download_attempt=0 refresh_attempt=0"), std::string::npos) << retries[0];
    EXPECT_NE(retries[1].find("download_attempt=1"), std::string::npos);
}

TEST_F(HistoryTransferTest, ACancellationStopsBeforeTheNextSegment) {
    add_wandb_run();
    set_segments({"history_0.parquet", "history_1.parquet", "history_2.parquet"});
    auto list = urls();
    // The first segment's snapshot is held until the flag is up: its rows
    // are in, so the segment counts, and no later segment starts.
    control_plane().script("snapshot", Json::parse(R"([{"status":200,"delay":3.0}])"));
    // transfer() blocks this thread, so a second one raises the flag. It waits for the snapshot
    // request to be recorded, which places the cancellation after the segment's rows were written.
    std::thread raiser([&] {
        wait_until([] { return !control_plane().requests_to("snapshot").empty(); });
        cancel_job();
    });
    auto end = transfer(list);
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the program.
    raiser.join();
    ASSERT_TRUE(end.ok()) << end.error().display();
    // A cancellation is a normal end and not an error, so the result is ok and carries Cancelled.
    EXPECT_EQ(*end, HistoryTransferEnd::Cancelled);
    auto statuses = run_update_statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "cancelled");
    EXPECT_EQ(run_updates().back()["segments_completed"], 1);
    // A single storage request shows that segment 1 was not fetched ahead while segment 0 was
    // being finished.
    EXPECT_EQ(fake_wandb().requests_of("storage").size(), 1u);
    EXPECT_TRUE(temp_files().empty());
}

// Raised between a batch's two tables, the flag closes the gate of the
// second: the batch fails, and the run ends cancelled rather than failed.
TEST_F(HistoryTransferTest, ACancellationInsideABatchEndsTheRunCancelled) {
    add_wandb_run();
    set_segments({"history_0.parquet", "history_1.parquet"});
    auto list = urls();
    // The rows are applied but the reply is held, which leaves time to raise the flag while the
    // first table's insert is still open.
    fake_clickhouse().script("insert:datapoints_raw", R"([{"apply":true,"delay":3.0}])");
    std::thread raiser([&] {
        wait_until([] { return fake_clickhouse().state()["requests"].get<int>() > 0; });
        cancel_job();
    });
    auto end = transfer(list);
    raiser.join();
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(*end, HistoryTransferEnd::Cancelled);
    EXPECT_EQ(run_update_statuses().back(), "cancelled");
    // Zero here, against 1 in the test before: a segment counts once its whole batch is in, and
    // the histogram half never went out.
    EXPECT_EQ(run_updates().back()["segments_completed"], 0);
    EXPECT_TRUE(clickhouse_rows("histograms_raw").empty());
}

TEST_F(HistoryTransferTest, AFailedBatchPostsTheProgressAndEndsTheRun) {
    add_wandb_run();
    set_segments({"history_0.parquet"});
    fake_clickhouse().script("insert", R"([{"status":400,"exception":"SYNTAX_ERROR"}])");
    auto end = transfer(urls());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().display().rfind("ClickHouse insert failed for ", 0), 0u) << end.error().display();
    // The first update is the start and the second the progress posted on failure. Both say
    // "history": the transfer reports the error to its caller and does not post a failed status
    // itself.
    EXPECT_EQ(run_update_statuses(), (std::vector<std::string>{"history", "history"}));
    EXPECT_TRUE(temp_files().empty());
}

Json live_rows(std::initializer_list<int> steps) {
    Json rows = Json::array();
    // Every row names the same image path, so the media index has to settle on one step for it.
    // The loss is the one scalar that ends up as a datapoint, giving one per row.
    for (int s : steps)
        rows.push_back({{"_step", s}, {"_timestamp", 1700000000.0 + s}, {"loss", 0.25 * s},
                        {"img", {{"_type", "image-file"}, {"path", "media/images/a.png"}, {"caption", "c"}}}});
    return rows;
}

TEST_F(HistoryTransferTest, LiveHistoryIsReadInWindowsOf1000Steps) {
    add_wandb_run();
    run_.run.historyLineCount = 2500;
    // A tail step of 2999 means steps 0 to 2999, hence three windows of 1000. Rows 0 and 999 fall
    // into the first, 2000 and 2999 into the third, and the middle one stays empty.
    run_.run.history_tail_step = 2999;
    set_live_rows(live_rows({0, 999, 2000, 2999}));
    AxiomSettings settings;
    settings.base_url = "http://127.0.0.1:1";
    settings.dataset = "d";
    settings.token = kAxiomToken;
    ctx_.axiom = std::make_shared<AxiomLogSink>(settings);
    auto end = transfer({});
    ASSERT_TRUE(end.ok()) << end.error().display();
    auto [records, dropped] = ctx_.axiom->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["message"], "Run r1: history start, 3 segments via live-history");
    EXPECT_EQ(records[0]["level"], "info");
    std::vector<std::pair<int, int>> windows;
    for (auto& r : fake_wandb().requests_of("api")) {
        if (r["path"] != "/graphql") continue;
        Json v = Json::parse(r["body"].get<std::string>())["variables"];
        EXPECT_EQ(v["pageSize"], 1000);
        windows.emplace_back(v["minStep"], v["maxStep"]);
    }
    // maxStep is exclusive: each window starts where the last one ended, and row 2000 is still
    // imported once, as the four datapoints show.
    EXPECT_EQ(windows, (std::vector<std::pair<int, int>>{{0, 1000}, {1000, 2000}, {2000, 3000}}));
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), 4u);
    // The empty middle window does not count as completed.
    EXPECT_EQ(state_.progress.segments_discovered, 3u);
    // Equal to the discovered count, so a window that returns no rows still advances this counter.
    EXPECT_EQ(state_.progress.segments_completed, 3u);
    EXPECT_EQ(state_.live_rows_imported, 4u);
    // Of the four rows that name this image, the one with the highest step is kept.
    EXPECT_EQ(state_.media_index.at("media/images/a.png").step, 2999);

    // 4 of 2500 rows: the partial-history warning and its event.
    run_coro(report_history_shortfall(ctx_, state_));
    ASSERT_EQ(state_.warnings.size(), 1u);
    EXPECT_EQ(state_.warnings[0],
              "W&B reported 2500 history rows but live-history fallback only returned 4; imported partial live "
              "history because no parquet segments were available");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["level"], "warning");
    EXPECT_EQ(ev[0]["data"]["live_history_rows_imported"], 4);
    EXPECT_EQ(ev[0]["data"]["history_tail_step"], 2999);
    EXPECT_EQ(ev[0]["data"]["sourceProject"], "P");
}

TEST_F(HistoryTransferTest, ProgressIsCheckpointedEvery25BatchesAndAtTheEnd) {
    add_wandb_run();
    run_.run.historyLineCount = 30;
    run_.run.history_tail_step = 29000;
    Json rows = Json::array();
    // One row per window of 1000 steps gives 30 windows and 30 batches. The updates are therefore
    // the start at 0, the checkpoint at 25 and the final one at 30.
    for (int w = 0; w < 30; ++w) rows.push_back({{"_step", w * 1000}, {"loss", 1.0}});
    set_live_rows(rows);
    auto end = transfer({});
    ASSERT_TRUE(end.ok()) << end.error().display();
    std::vector<int> completed;
    for (auto& u : run_updates()) completed.push_back(u["segments_completed"]);
    EXPECT_EQ(completed, (std::vector<int>{0, 25, 30}));
    EXPECT_EQ(run_updates().back()["current_step"], 29000);
}

TEST_F(HistoryTransferTest, ACancelledLiveRunAsksForNoWindow) {
    add_wandb_run();
    run_.run.historyLineCount = 10;
    run_.run.history_tail_step = 9;
    // The flag is up before the transfer begins. The starting update is still posted, and the
    // check before the first window then ends the run.
    cancel_job();
    auto end = transfer({});
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, HistoryTransferEnd::Cancelled);
    EXPECT_EQ(graphql_calls("HistoryPage"), 0u);
    EXPECT_EQ(run_update_statuses(), (std::vector<std::string>{"history", "cancelled"}));
}

TEST_F(HistoryTransferTest, AHistoryRowThatIsNotTextFailsTheRun) {
    add_wandb_run();
    run_.run.historyLineCount = 10;
    run_.run.history_tail_step = 9;
    // Each history row is expected to be a string holding JSON, so the bare number 5 is rejected.
    // The error names page 0, the window being read.
    fake_wandb().script("graphql:HistoryPage", R"([{"data":{"project":{"run":{"history":[5]}}}}])");
    auto end = transfer({});
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().display(),
              "Failed to fetch live history page 0: W&B history row was not encoded as a JSON string");
}

TEST_F(HistoryTransferTest, LiveHistoryReplyDecoding) {
    const std::pair<const char*, const char*> bad[] = {
        {R"({"project":null})", "Run not found in history response"},
        {R"({"project":{"run":null}})", "Run not found in history response"},
        {R"({"project":{"run":{"history":{}}}})", "Missing history rows in history response"},
        {R"({"project":{"run":{"history":["{"]}}})", "Failed to decode W&B history row JSON: "},
    };
    for (auto [data, error] : bad) {
        auto view = JsonView::parse(data);
        ASSERT_TRUE(view.ok()) << data;
        auto r = decode_live_history_page(view->root());
        ASSERT_FALSE(r.ok()) << data;
        // Compared by prefix, since the last case goes on with the JSON parser's own message.
        EXPECT_EQ(r.error().display().rfind(error, 0), 0u) << r.error().display();
    }
    auto page = JsonView::parse(R"({"project":{"run":{"history":["{\"_step\":1}","[]"]}}})");
    ASSERT_TRUE(page.ok());
    auto ok = decode_live_history_page(page->root());
    ASSERT_TRUE(ok.ok());
    // "[]" is valid JSON but not an object, and it still counts as a row: this step decodes the
    // text and does not check the shape.
    EXPECT_EQ(ok->size(), 2u);
}

TEST_F(HistoryTransferTest, RunsWithoutSegmentsOrRowsReportWhatTheyLost) {
    struct Case {
        std::uint64_t lines;
        std::optional<std::uint64_t> tail;
        const char* warning;  // none: nothing reported
    };
    // The first case has a tail step, so live windows are tried and come back empty. The second
    // has none, so live history is not possible. The third reports no rows, so nothing was lost
    // and no warning is due.
    const Case cases[] = {
        {2500, 2999, "W&B reported 2500 history rows but exposed no parquet segments; imported metadata only and set "
                     "current step from historyTail (2999)"},
        {2500, std::nullopt, "W&B reported 2500 history rows but exposed no parquet segments; imported metadata only "
                             "and could not recover a current step"},
        {0, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        control_plane().reset();
        control_plane().add_job("job-1", {{"wandb_api_key", kWandbKey}});
        // The reset dropped the job along with its claim. Without a new claim the fake would not
        // accept the updates of this case.
        claim_ok();
        fake_wandb().reset();
        add_wandb_run();
        run_.run.historyLineCount = c.lines;
        run_.run.history_tail_step = c.tail;
        // Warnings collect in state_, so one left from the previous case would break the check for
        // exactly one.
        state_ = RunImportState{};
        auto end = transfer({});
        ASSERT_TRUE(end.ok());
        run_coro(report_history_shortfall(ctx_, state_));
        if (!c.warning) {
            EXPECT_TRUE(state_.warnings.empty());
            EXPECT_TRUE(events().empty());
            continue;
        }
        ASSERT_EQ(state_.warnings.size(), 1u);
        EXPECT_EQ(state_.warnings[0], c.warning);
        ASSERT_EQ(events().size(), 1u);
        Json snaps = control_plane().state()["snapshots"];
        if (c.tail) {
            // After one per (empty) live window, the tail step's.
            ASSERT_EQ(snaps.size(), 4u);
            // Steps 0 to 2999 make three windows, so index 3 is the extra snapshot. Its next
            // implicit step is the tail plus one, 2999 + 1 = 3000.
            EXPECT_EQ(snaps[3], Json::parse(R"({"run_id":"imp-run-1","current_step":2999,"next_implicit_step":3000})"));
        }
        // Metadata only: the step the progress shows does not move.
        EXPECT_EQ(state_.max_step, 0);
    }
}

TEST(HistoryRules, ModesAndMediaMerging) {
    WandbRun run;
    // Segments decide first: with any listed, the mode is Parquet even though this run has neither
    // a line count nor a tail step.
    EXPECT_EQ(decide_history_mode(run, 2), HistoryMode::Parquet);
    EXPECT_EQ(decide_history_mode(run, 0), HistoryMode::NoHistory);
    run.historyLineCount = 5;
    EXPECT_EQ(decide_history_mode(run, 0), HistoryMode::NoHistory);
    // Live history needs both a line count and a tail step. Zero is a real step, so what matters
    // is that the value is present, not that it is above 0.
    run.history_tail_step = 0;
    EXPECT_EQ(decide_history_mode(run, 0), HistoryMode::LiveHistory);
    EXPECT_EQ(history_segment_temp_name("imp", 1), "velmora-wandb-imp-1.parquet");

    HistoryMediaIndex index;
    merge_history_media_entries(index, {{"m/a.png", {"k1", std::nullopt, 5, 0}}});
    // k2 carries 3 against the stored 5, so k1 stays. The merge goes by that value and not by
    // order of arrival.
    merge_history_media_entries(index, {{"m/a.png", {"k2", std::nullopt, 3, 0}}, {"m/b.png", {"k3", "c", 1, 0}}});
    // On a tie, 1 against 1, the entry already in the index stays, here k3 with its caption.
    merge_history_media_entries(index, {{"m/b.png", {"k4", std::nullopt, 1, 0}}});
    EXPECT_EQ(index.at("m/a.png").history_key, "k1");
    EXPECT_EQ(index.at("m/b.png").history_key, "k3");
    // 6 is above the stored 5, so this entry replaces k1.
    merge_history_media_entries(index, {{"m/a.png", {"k5", std::nullopt, 6, 0}}});
    EXPECT_EQ(index.at("m/a.png").history_key, "k5");
}

}  // namespace
}  // namespace velmora
