// A run's media stage: skips, uploads, the job-wide limits, progress
// checkpoints, cancellation, the first failure, and the timing reports.

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "import_job/media_stage.hpp"
#include "import_job/transfer_test_support.hpp"

namespace velmora {
namespace {
using namespace velmora::testing;

// Runs the media stage of one run against fake W&B and ingest services, then checks its result,
// the counts in state_, the posted run updates and the log lines. The fixture records the size of
// the file list as the discovered count and runs the coroutine to its end, on the test's own
// thread or on a second one. Tests that hold a semaphore take the permits first, start the stage
// on the second thread, wait until it queues, and release before they call get(), since the stage
// cannot finish without those permits. The rule tests at the top call plain helper functions and
// need no services.
class MediaStageTest : public TransferTest {
protected:
    Result<MediaStageOutcome> stage(std::vector<WandbFile> files) {
        // The size has to be read here, because the next line moves the list into the stage.
        state_.progress.media_discovered = files.size();
        return run_coro(import_run_media_stage(ctx_, state_, std::move(files)));
    }
    // Runs the stage on its own thread, for tests that hold the limits.
    std::future<Result<MediaStageOutcome>> stage_async(std::vector<WandbFile> files) {
        state_.progress.media_discovered = files.size();
        // The lambda is mutable because a captured vector is const otherwise and could not be
        // moved on. It works on ctx_ and state_ through this, so a test must call get() before it
        // reads state_.
        return std::async(std::launch::async, [this, files = std::move(files)]() mutable {
            return run_coro(import_run_media_stage(ctx_, state_, std::move(files)));
        });
    }
    std::size_t log_count(const std::string& prefix) {
        std::size_t n = 0;
        // rfind with position 0 can match at the start of the line only, so a prefix that turns up
        // later in a line is not counted.
        for (auto& l : logs())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Downloads reach the fake either as storage requests or as API requests whose path starts
    // with /files/. Other API requests are left out, so listing the files beforehand does not
    // disturb a check for zero downloads.
    std::size_t file_downloads() {
        std::size_t n = fake_wandb().requests_of("storage").size();
        for (auto& r : fake_wandb().requests_of("api"))
            if (r["path"].get<std::string>().rfind("/files/", 0) == 0) ++n;
        return n;
    }
    std::vector<WandbFile> three_images() {
        add_wandb_run();
        for (const char* n : {"media/images/a.png", "media/images/b.png", "media/images/c.png"})
            add_wandb_binary_file(n, tiny_png());
        return list_r1_files(ctx_.wandb, "media/");
    }
};

TEST(MediaStageRules, StagedUnitsAreWhole8MiBWithAFloorOfOne) {
    // Sizes round up to units of 8388608 bytes: one byte more than a unit already costs 2, and
    // 2147483648 / 8388608 is exactly 256. Size 0 still costs 1, so an empty file also takes its
    // place under the limit.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {8388608, 1}, {8388609, 2}, {2147483648ull, 256}, {2147483649ull, 257}};
    for (auto [size, units] : cases) EXPECT_EQ(staged_media_units(size), units) << size;
}

TEST(MediaStageRules, DominantStageTiesGoToTheEarlierStage) {
    EXPECT_EQ(dominant_media_stage(5, 5, 5, 5, 5), (std::pair<std::string, std::uint64_t>{"download", 5}));
    // The third and fourth times tie at 9 and the third, presign, wins: a later stage takes the
    // lead only with a strictly greater time.
    EXPECT_EQ(dominant_media_stage(1, 2, 9, 9, 3), (std::pair<std::string, std::uint64_t>{"presign", 9}));
    EXPECT_EQ(dominant_media_stage(0, 0, 0, 0, 1), (std::pair<std::string, std::uint64_t>{"register", 1}));
}

TEST(MediaStageRules, SummaryKeepsTheSlowestAndSaturates) {
    MediaTimingSummary s;
    MediaUploadTiming zero;
    zero.file_name = "z";
    record_media_timing(s, zero);
    EXPECT_FALSE(s.slowest_file_name);  // total 0 is never slowest

    MediaUploadTiming slow;
    slow.file_name = "media/images/s.png";
    slow.media_type = "image";
    // Only this stage time is set, so it is the dominant one with 2000 ms. It also makes the file
    // slow by itself, as the total of 2100 ms is well below the 4999 ms that still passes as quick
    // further down.
    slow.put_ms = 2000;
    slow.total_ms = 2100;
    slow.size_bytes = 9;
    slow.register_timings.register_worker_total_ms = 4;
    record_media_timing(s, slow);
    EXPECT_TRUE(is_slow_media_file(slow));
    // The file with total 0 is counted here as well, although it could not become the slowest.
    EXPECT_EQ(s.file_count, 2u);
    EXPECT_EQ(s.slow_file_count, 1u);
    EXPECT_EQ(s.slowest_file_name, "media/images/s.png");
    EXPECT_EQ(s.slowest_file_dominant_stage, "put");
    EXPECT_EQ(s.slowest_file_dominant_stage_ms, 2000u);
    EXPECT_EQ(s.register_worker_ms_total, 4u);

    MediaUploadTiming big;
    // Added to the 2100 ms already summed, this would wrap round to 2099; the sum has to stay at
    // the maximum instead. No stage time is set, so the total alone makes this file slow.
    big.total_ms = ~0ull;
    big.size_bytes = ~0ull;
    record_media_timing(s, big);
    EXPECT_EQ(s.total_ms_total, ~0ull);
    EXPECT_EQ(s.total_bytes, ~0ull);
    EXPECT_TRUE(is_slow_media_file(big));
    MediaUploadTiming quick;
    // Both values lie just under what counts as slow: 1999 ms for a single stage and 4999 ms for
    // the total.
    quick.download_ms = 1999;
    quick.total_ms = 4999;
    EXPECT_FALSE(is_slow_media_file(quick));
}

TEST_F(MediaStageTest, AnEmptyListDoesNothing) {
    auto r = stage({});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->cancelled);
    EXPECT_TRUE(r->warnings.empty());
    EXPECT_TRUE(run_updates().empty());
    EXPECT_EQ(log_count("INFO media upload timing summary"), 0u);
}

TEST_F(MediaStageTest, UnsupportedFilesAreCountedAndWarnedAbout) {
    // The URLs are empty because a skipped file is never fetched. The first file is known to be
    // video and the second has no known type, yet both are skipped, with warnings in list order.
    auto r = stage({{"media/video/a.mp4", "", "", 1}, {"media/table.json", "", "", 2}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               "Skipped unsupported W&B media file media/video/a.mp4 (detected type: video)",
                               "Skipped unsupported W&B media file media/table.json (detected type: unknown)"}));
    // A skipped file counts as completed, otherwise the progress would never reach the discovered
    // count.
    EXPECT_EQ(state_.progress.media_completed, 2u);
    auto updates = run_updates();
    // Two files are far from a checkpoint at 250, so the one update is the closing one.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["status"], "media");
    EXPECT_EQ(updates[0]["media_completed"], 2);
    EXPECT_EQ(log_count("INFO media upload timing summary"), 0u);
}

TEST_F(MediaStageTest, ProgressIsCheckpointedEvery250FilesAndAtTheEnd) {
    std::vector<WandbFile> files;
    // Unsupported files move the count without any transfer, which keeps 600 of them cheap. The
    // checkpoints fall at 250 and 500, and the last 100 files are covered by the update at the
    // end.
    for (int i = 0; i < 600; ++i) files.push_back({"media/video/v" + std::to_string(i) + ".mp4", "", "", 1});
    auto r = stage(files);
    ASSERT_TRUE(r.ok());
    std::vector<int> completed;
    for (auto& u : run_updates()) completed.push_back(u["media_completed"]);
    EXPECT_EQ(completed, (std::vector<int>{250, 500, 600}));
}

TEST_F(MediaStageTest, ImagesAndAudioAreUploadedAndSummarised) {
    add_wandb_run();
    add_wandb_binary_file("media/images/a.png", tiny_png());
    add_wandb_binary_file("media/audio/b.wav", tiny_wav());
    add_wandb_binary_file("media/video/c.mp4", "mp4");
    // Only the image has a history entry, so its step 3 and caption come from here, while the
    // audio file has to fall back to its list position.
    state_.media_index["media/images/a.png"] = {"samples", std::string("cap"), 3, 0};
    auto r = stage(list_r1_files(ctx_.wandb, "media/"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The one warning is for the video. It is part of the 3 completed files but not of the timing
    // summary, which counts the 2 uploads.
    EXPECT_EQ(r->warnings.size(), 1u);
    EXPECT_EQ(state_.progress.media_completed, 3u);
    EXPECT_EQ(last_progress_.media_completed, 3u);
    auto reg = ingest_bodies("/ingest/media/register");
    ASSERT_EQ(reg.size(), 2u);
    for (auto& b : reg) {
        if (b["media_type"] == "image") {
            EXPECT_EQ(b["step"], 3);
            EXPECT_EQ(b["caption"], "cap");
        } else {
            EXPECT_EQ(b["step"], 1);  // its place in the list
        }
    }
    EXPECT_EQ(log_count("INFO media upload timing summary run_name=r1 media_file_count=2"), 1u);
    EXPECT_EQ(run_updates().back()["media_completed"], 3);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaStageTest, AFileOverTheWholeBudgetFailsTheStage) {
    auto files = three_images();
    // One byte over the budget makes this file need 257 units where the whole budget is worth 256.
    // Waiting for them could never succeed, so the stage has to fail with an error.
    WandbFile huge{"media/images/huge.png", "", "http://127.0.0.1:1/never", 2147483649ull};
    // The oversized file goes second, so there is an ordinary file on each side of it.
    files.insert(files.begin() + 1, huge);
    auto r = stage(files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Media file media/images/huge.png is 2147483649 bytes, which exceeds the staged-media budget of "
              "2147483648 bytes");
    // The stage's single progress post after the failure.
    auto updates = run_updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["status"], "media");
}

TEST_F(MediaStageTest, TheJobWideLimitsHoldTransfersBack) {
    // The first round holds the upload permits, the second the staged units; each of the two must
    // stop the downloads without help from the other.
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged);
        // Both fakes and the state start afresh, since the second round again expects exactly 3
        // registrations.
        fake_wandb().reset();
        fake_ingest().reset();
        state_ = RunImportState{};
        auto files = three_images();
        auto& sem = staged ? ctx_.limits.media_staged_units : ctx_.limits.media_uploads;
        const std::size_t all = staged ? kMediaStagedUnits : kMediaUploadPermits;
        ASSERT_TRUE(sem->try_acquire(all));
        auto running = stage_async(files);
        // One waiter is enough to show that the stage has reached the limit. Checking for
        // downloads earlier would prove nothing, as the thread might not have started.
        ASSERT_TRUE(wait_until([&] { return sem->waiting() >= 1; }));
        // Permits are taken before the download, so a file that waits has cost no traffic yet.
        EXPECT_EQ(file_downloads(), 0u);
        sem->release(all);
        auto r = running.get();
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(ingest_bodies("/ingest/media/register").size(), 3u);
        // Each permit must come back after the transfers, or later runs of the same job would find
        // less room.
        EXPECT_EQ(sem->available(), all);
    }
}

TEST_F(MediaStageTest, ACancellationLetsTransfersInFlightFinish) {
    auto files = three_images();
    ASSERT_TRUE(ctx_.limits.media_uploads->try_acquire(kMediaUploadPermits));
    auto running = stage_async(files);
    // All three files have to be queued before the cancellation, because only transfers already
    // started are allowed to finish.
    ASSERT_TRUE(wait_until([&] { return ctx_.limits.media_uploads->waiting() == 3; }));
    cancel_job();
    // Released only after the cancellation, so the three transfers do their work with the job
    // already cancelled.
    ctx_.limits.media_uploads->release(kMediaUploadPermits);
    auto r = running.get();
    ASSERT_TRUE(r.ok()) << r.error().display();
    // A cancellation is an ordinary result with a flag, not an error. The three files are
    // registered all the same, but the timing summary is left out.
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(ingest_bodies("/ingest/media/register").size(), 3u);
    EXPECT_EQ(log_count("INFO media upload timing summary"), 0u);

    // Raised before the stage: nothing starts.
    fake_ingest().reset();
    // The job is still cancelled from above. The ingest fake was reset, so the registrations of
    // the first part cannot hide a new one.
    auto again = stage(files);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->cancelled);
    EXPECT_TRUE(ingest_bodies("/ingest/media/register").empty());
}

TEST_F(MediaStageTest, TheFirstFailureWinsAndOthersInFlightAreCounted) {
    add_wandb_run();
    add_wandb_binary_file("media/images/a.png", tiny_png(), "none", true);
    const std::string bad = add_wandb_binary_file("media/images/b.png", tiny_png(), "none", true);
    // Ten 404 answers outlast the attempts and the refreshed URL, so this file fails for good
    // while the other can succeed.
    fake_wandb().script("storage:" + bad, "[404,404,404,404,404,404,404,404,404,404]");
    auto r = stage(list_r1_files(ctx_.wandb, "media/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Download failed after refreshing presigned URL", 0), 0u) << r.error().display();
    // The good file is counted although the stage returns the other file's error, and the last
    // posted update agrees with the state.
    EXPECT_EQ(state_.progress.media_completed, 1u);
    auto statuses = run_update_statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(run_updates().back()["media_completed"], 1);
}

TEST_F(MediaStageTest, SevenSlowFilesGiveFiveSlowFileEvents) {
    add_wandb_run();
    std::vector<std::string> keys;
    for (int i = 0; i < 7; ++i)
        keys.push_back(add_wandb_binary_file("media/images/s" + std::to_string(i) + ".png", tiny_png(), "none"));
    // Two 500s per download: waits of 1 s and 2 s on the W&B client's clock.
    for (auto& k : keys) fake_wandb().script("storage:" + k, "[500,500]");
    AxiomSettings settings;
    settings.base_url = "http://127.0.0.1:1";
    settings.dataset = "d";
    settings.token = kAxiomToken;
    ctx_.axiom = std::make_shared<AxiomLogSink>(settings);
    // One file at a time: the files share the test's clock, and a file's
    // probe must not span another file's retry waits.
    ASSERT_TRUE(ctx_.limits.media_uploads->try_acquire(kMediaUploadPermits - 1));
    auto r = stage(list_r1_files(ctx_.wandb, "media/"));
    ctx_.limits.media_uploads->release(kMediaUploadPermits - 1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Single events stop at five, while the summary below still counts all seven slow files.
    EXPECT_EQ(log_count("INFO slow media upload"), 5u);

    auto [records, dropped] = ctx_.axiom->take();
    // Five slow-file records and one summary, which comes last and is therefore read at index 5.
    ASSERT_EQ(records.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        // The text is compared only up to the s of the file name, so the test does not fix which
        // five of the seven files are reported.
        EXPECT_EQ(records[i]["message"].get<std::string>().rfind("Run r1: slow media upload media/images/s", 0), 0u);
        EXPECT_EQ(records[i]["diagnosticType"], "mediaUploadSlowFile");
        EXPECT_EQ(records[i]["dominantStage"], "download");
        EXPECT_EQ(records[i]["registerWorkerMs"], 12);
    }
    const Json& summary = records[5];
    EXPECT_EQ(summary["message"], "Run r1: media upload timing summary");
    EXPECT_EQ(summary["diagnosticType"], "mediaUploadSummary");
    EXPECT_EQ(summary["velmoraExternalId"], kExternalId);
    EXPECT_EQ(summary["mediaFileCount"], 7);
    EXPECT_EQ(summary["slowFileCount"], 7);
    EXPECT_EQ(summary["slowFileEventLimit"], 5);
    EXPECT_EQ(summary["dominantStage"], "download");
    EXPECT_TRUE(summary["dominantStageSharePct"].is_number());
    bool summary_logged = false;
    for (auto& l : logs())
        if (l.rfind("INFO media upload timing summary", 0) == 0) {
            summary_logged = true;
            // The spaces on both sides make this match the whole field, so a count such as 70
            // would not pass.
            EXPECT_NE(l.find(" slow_file_count=7 "), std::string::npos) << l;
            EXPECT_NE(l.find(" dominant_stage=download "), std::string::npos) << l;
        }
    EXPECT_TRUE(summary_logged);
}

}  // namespace
}  // namespace velmora
