/*
 * Follows the end of a run: a stop event is persisted, spawn_run_finish sends the remaining rows,
 * a snapshot, the console log and then the stop, and applying the result decides what stays
 * pending. stop_message() has to come before the spawn, because the task takes pending_stop with
 * it. Batches and snapshots are recorded by ingest_, logs and stops by uploads_. The pending
 * finish file outlives failed attempts and goes once a stop is confirmed with no rows left behind.
 */
#include <gtest/gtest.h>

#include "reporter/console_log.hpp"
#include "reporter/fake_reporter_uploads.hpp"
#include "reporter/finish.hpp"
#include "reporter/finish_state.hpp"
#include "reporter/task_fixture.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {
namespace {

class FinishTest : public testing::TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        uploads_ = std::make_shared<testing::FakeReporterUploads>();
        fctx_.run_id = "r1";
        fctx_.run_dir = run_dir();
        // A borrowed pointer into the fixture, so this has to follow TaskTest::SetUp(), and wal_
        // must outlive the tasks.
        fctx_.wal = &*wal_;
        fctx_.env = &env_;
        fctx_.uploads = uploads_;
        // These hooks lead from result handling back into the finish code. Through them pump() can
        // apply a stop result, or start a finish once a flush has ended, without another call from
        // the test.
        ctx_.spawn_run_finish = [this](RunState& s) { spawn_run_finish(fctx_, s); };
        ctx_.apply_stop_result = [this](ReporterTaskResult&& r, RunState& s) {
            apply_stop_result(std::move(r), fctx_, s);
        };
    }

    // What the stop message handler does.
    void stop_message(const char* event) {
        Json stop = Json::parse(event);
        // Besides writing the file, this call derives final_status from the event: an exit code of
        // -9 or 1 gives "failed". The file is written before pending_stop is set, so a stop known
        // in memory is already on disk.
        persist_pending_finish_state(run_dir(), *state_, stop);
        state_->finish.pending_stop = stop;
    }

    std::uint64_t wal_size() const { return std::filesystem::file_size(dir_ / "run-r1.velmora"); }

    std::shared_ptr<testing::FakeReporterUploads> uploads_;
    FinishContext fctx_;
};

TEST_F(FinishTest, ExitStopFlushesSnapshotLogThenStopAndLeavesNothingPending) {
    add_chunk(1, {0.5});
    add_chunk(2, {0.25});
    state_->current_step = 2;
    state_->snapshot.dirty = true;
    write("files/output.log", "epoch 1\n");
    ASSERT_TRUE(wal_->append_wal_record("x").ok());
    stop_message(R"({"kind":"exit","at":5,"payload":{"code":-9}})");
    EXPECT_EQ(state_->finish.final_status, "failed");

    spawn_run_finish(fctx_, *state_);
    EXPECT_TRUE(state_->finish.in_flight());
    EXPECT_FALSE(state_->finish.pending_stop);  // it travels with the task
    pump();

    // The two fakes keep separate lists, so this shows the order within each list but not between
    // them. That the stop waits for the batch is shown by the failed flush test below.
    EXPECT_EQ(ingest_->calls, (std::vector<std::string>{"batch", "snapshot"}));
    EXPECT_EQ(ingest_->batches[0].at("scalar_row_count"), 2);
    EXPECT_EQ(ingest_->snapshots[0].at("current_step"), 2);
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"log sk", "stop"}));
    EXPECT_EQ(uploads_->stops[0].at("payload").at("code"), -9);

    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_FALSE(state_->finish.in_flight() || state_->flush.in_flight() || state_->snapshot.in_flight());
    EXPECT_FALSE(state_->finish.pending_stop || state_->finish.final_status);
    EXPECT_FALSE(finish_outstanding(*state_));
    EXPECT_FALSE(exists(kPendingFinishFile));
    EXPECT_EQ(wal_size(), 0u);
    // The finish is remembered, in memory and for `sync`.
    EXPECT_TRUE(stop_already_confirmed(*state_));
    auto record = read_finish_record(run_dir());
    // Two checks in one: the read succeeded, and a record was present. A missing record would be a
    // successful read with an empty value.
    ASSERT_TRUE(record.ok() && *record);
    EXPECT_EQ((*record)->stop.at("kind"), "exit");
}

TEST_F(FinishTest, NothingBufferedStillSendsSnapshotAndStopButNoLogWithoutTheFile) {
    stop_message(R"({"kind":"finish","payload":{"status":"killed"}})");
    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_EQ(ingest_->calls, (std::vector<std::string>{"snapshot"}));
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"stop"}));
    EXPECT_FALSE(exists(kPendingFinishFile));
}

TEST_F(FinishTest, WaitsForRegistrationConfigAndEveryUploadInFlight) {
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    struct Case {
        const char* what;
        void (*block)(RunState&);
    };
    const Case cases[] = {
        {"unregistered", [](RunState& s) { s.registration = Registration{}; }},
        {"no storage key",
         [](RunState& s) {
             s.registration = Registration{};
             s.registration.registered_offline();
         }},
        {"config dirty", [](RunState& s) { s.config_dirty = true; }},
        {"config upload", [](RunState& s) { s.config_uploads_in_flight = 1; }},
        {"flush", [](RunState& s) { s.flush.start(s.epoch); }},
        {"snapshot", [](RunState& s) { s.snapshot.start(s.warnings.size(), s.current_step); }},
        {"console log", [](RunState& s) { s.console_log_in_flight = true; }},
        {"finish", [](RunState& s) { s.finish.start(); }},
    };
    for (const auto& c : cases) {
        // Each case blocks its own copy, so one obstacle cannot hide that the next has no effect.
        RunState blocked = *state_;
        c.block(blocked);
        spawn_run_finish(fctx_, blocked);
        // A finish that starts takes pending_stop with it, so finding it still set means that none
        // was started.
        EXPECT_TRUE(blocked.finish.pending_stop) << c.what;
    }
    pump();
    EXPECT_TRUE(uploads_->calls.empty());
    EXPECT_TRUE(ingest_->calls.empty());
}

TEST_F(FinishTest, FailedStopKeepsTheEventAndTheRetrySendsNoRowsTwice) {
    add_chunk(1, {1.0});
    stop_message(R"({"kind":"exit","payload":{"code":1}})");
    // Only the first stop fails; with the queue used up, the retry succeeds.
    uploads_->stop_outcomes = {false};
    spawn_run_finish(fctx_, *state_);
    pump();

    // The rows landed; the stop did not.
    EXPECT_TRUE(state_->buffers.chunks().empty());
    // The log is emptied because its rows were confirmed, whatever became of the stop. What is
    // still owed lives in the pending finish file.
    EXPECT_EQ(wal_size(), 0u);
    EXPECT_TRUE(state_->finish.pending_stop);
    EXPECT_EQ(state_->finish.final_status, "failed");
    EXPECT_TRUE(exists(kPendingFinishFile));
    EXPECT_TRUE(finish_outstanding(*state_));
    EXPECT_FALSE(stop_already_confirmed(*state_));

    spawn_run_finish(fctx_, *state_);
    pump();
    // One batch but two snapshots: the retry repeats the snapshot and the stop, while the
    // confirmed rows are not sent again.
    EXPECT_EQ(ingest_->calls, (std::vector<std::string>{"batch", "snapshot", "snapshot"}));
    EXPECT_EQ(uploads_->stops.size(), 2u);
    EXPECT_EQ(uploads_->stops[0], uploads_->stops[1]);
    EXPECT_FALSE(exists(kPendingFinishFile));
}

TEST_F(FinishTest, FailedFinalFlushStopsBeforeTheStopAndResendsTheSameBatch) {
    add_chunk(1, {1.0});
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    ingest_->batch_outcomes = {false};
    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_TRUE(uploads_->calls.empty());  // no stop with data missing
    EXPECT_EQ(state_->buffers.chunks().size(), 1u);
    EXPECT_TRUE(state_->snapshot.dirty);
    EXPECT_TRUE(state_->finish.pending_stop);

    add_chunk(2, {2.0});  // newer rows wait behind the failed batch
    spawn_run_finish(fctx_, *state_);
    pump();
    ASSERT_GE(ingest_->batches.size(), 3u);
    // The retry repeats the failed batch unchanged instead of merging in the newer row. The posts
    // are row 1 (failed), row 1 again, then row 2 alone, hence a final row count of 1 and not 2.
    EXPECT_EQ(ingest_->batches[1], ingest_->batches[0]);
    EXPECT_EQ(ingest_->batches.back().at("scalar_row_count"), 1);
    EXPECT_NE(ingest_->batches.back(), ingest_->batches[0]);
    EXPECT_EQ(uploads_->calls.back(), "stop");
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_FALSE(exists(kPendingFinishFile));
}

TEST_F(FinishTest, ValuesArrivingDuringTheFinishGoOutBeforeASecondStop) {
    add_chunk(1, {1.0});
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    spawn_run_finish(fctx_, *state_);
    // The task has been spawned but has not run yet; this row arrives too late to be part of what
    // it took along.
    add_chunk(2, {2.0});  // while the finish runs
    // The context is run by hand so that the first stop result can be applied alone and the state
    // inspected before a second finish starts. A context that has run out of work needs restart()
    // before it can run again.
    ioc_.run();
    ioc_.restart();
    auto ev = rx_->try_receive();
    ASSERT_TRUE(ev);
    auto& result = std::get<loop_event::TaskResult>(*ev).result;
    ASSERT_TRUE(std::holds_alternative<task_result::StopSucceeded>(result));
    handle_task_result(std::move(result), ctx_, state_);

    // The service accepted the stop, but row 2 has not been sent. The stop therefore becomes
    // pending again, its file stays and nothing is marked as confirmed, so the next finish sends
    // the row and then a second stop.
    EXPECT_TRUE(state_->finish.pending_stop);
    EXPECT_TRUE(exists(kPendingFinishFile));
    EXPECT_EQ(state_->buffers.chunks().size(), 1u);
    EXPECT_GT(wal_size(), 0u);  // the log holds the tail
    EXPECT_FALSE(state_->finish.confirmed_stop);

    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_EQ(ingest_->batches.size(), 2u);
    EXPECT_EQ(uploads_->stops.size(), 2u);
    EXPECT_FALSE(exists(kPendingFinishFile));
    EXPECT_EQ(wal_size(), 0u);
}

TEST_F(FinishTest, ABacklogBeyondOneBatchDrainsBeforeTheFinish) {
    // Both contexts get the limits, since plain flushes and the finish each cut batches. Five
    // chunks of one row at two rows a batch make 2 + 2 + 1, so three batches.
    ctx_.limits = fctx_.limits = BatchLimits{2, 1 << 20, 32, 1 << 20};
    for (int i = 0; i < 5; ++i) add_chunk(i, {1.0});
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    spawn_run_finish(fctx_, *state_);
    // With more than one batch waiting, the call starts an ordinary flush instead of the finish.
    // The finish follows from within pump(), when the backlog has shrunk enough.
    EXPECT_FALSE(state_->finish.in_flight());
    EXPECT_TRUE(state_->flush.in_flight());
    pump();
    for (const auto& b : ingest_->batches) EXPECT_LE(b.at("scalar_row_count").get<int>(), 2);
    EXPECT_EQ(ingest_->batches.size(), 3u);
    EXPECT_EQ(uploads_->stops.size(), 1u);
    EXPECT_TRUE(state_->buffers.chunks().empty());
}

TEST_F(FinishTest, FailedConsoleLogDoesNotHoldTheStopBack) {
    write("files/output.log", "x");
    // A lost log is tolerated, unlike a failed batch, which keeps the stop from being sent.
    uploads_->fail_console_log = true;
    stop_message(R"({"kind":"exception"})");
    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"log sk", "stop"}));
    EXPECT_FALSE(exists(kPendingFinishFile));
}

TEST_F(FinishTest, ALogThatGrowsDuringEveryUploadHoldsTheStopBackForNoMoreThanTheUploadInFlight) {
    // With this hook set, handling a finished upload can start the next one if the file has grown
    // meanwhile.
    ctx_.spawn_console_log_upload = [this](RunState& s) {
        spawn_console_log_upload("r1", fctx_.run_dir, s, env_, uploads_);
    };
    // Bounded, so that a log that would hold the stop back for as long as it
    // grows still lets the pump end.
    int lines = 1;
    uploads_->during_console_log = [&] {
        // The file starts at 7 bytes and each upload makes it 7 longer, up to 20 * 7 = 140.
        // Uploads 1 to 19 each leave a larger file behind and the 20th does not, which gives the
        // 20 calls of the first case.
        if (lines < 20) write("files/output.log", std::string(static_cast<std::size_t>(++lines) * 7, 'x'));
    };
    struct Case {
        const char* what;
        bool stop;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Output appended during an upload goes out when it ends.
        {"no stop", false, std::vector<std::string>(20, "log sk")},
        // The upload in flight, then the finish's own whole-log upload.
        {"stop during an upload", true, {"log sk", "log sk", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uploads_->calls.clear();
        // The first case ends with 140 bytes on record; without the reset, the 7-byte file of the
        // second would not count as grown.
        state_->console_log_uploaded_bytes = 0;
        lines = 1;
        write("files/output.log", std::string(7, 'x'));
        ctx_.spawn_console_log_upload(*state_);
        ASSERT_TRUE(state_->console_log_in_flight);
        // The stop arrives while the first upload is out. When that ends, the finish takes over
        // instead of another triggered upload, and growth during its own upload no longer delays
        // the stop.
        if (c.stop) stop_message(R"({"kind":"exit","payload":{"code":0}})");
        pump();
        EXPECT_EQ(uploads_->calls, c.calls);
        EXPECT_FALSE(state_->console_log_in_flight);
    }
    EXPECT_FALSE(finish_outstanding(*state_));

    // A stop recorded while no upload runs: the trigger leaves the grown log
    // to the finish.
    uploads_->calls.clear();
    // 500 bytes is more than any size written above, so by size alone the trigger would start an
    // upload; the pending stop is what prevents it.
    write("files/output.log", std::string(500, 'y'));
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    ctx_.spawn_console_log_upload(*state_);
    EXPECT_FALSE(state_->console_log_in_flight);
    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"log sk", "stop"}));
}

TEST_F(FinishTest, AStopConfirmedEarlierNeedsSendingAgainOnlyForLateData) {
    stop_message(R"({"kind":"exit","payload":{"code":0}})");
    spawn_run_finish(fctx_, *state_);
    pump();
    ASSERT_TRUE(stop_already_confirmed(*state_));
    // Nothing left to finish: the flush tick starts nothing.
    spawn_run_finish(fctx_, *state_);
    pump();
    EXPECT_EQ(uploads_->stops.size(), 1u);

    add_chunk(9, {1.0});
    // One late row is enough to turn this false, although confirmed_stop is still set: the earlier
    // confirmation counts only while there is nothing newer to send.
    EXPECT_FALSE(stop_already_confirmed(*state_));
    EXPECT_TRUE(state_->finish.confirmed_stop);
}

}  // namespace
}  // namespace velmora
