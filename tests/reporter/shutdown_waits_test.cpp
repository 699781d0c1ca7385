#include <algorithm>
#include <chrono>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "reporter/fake_reporter_ingest.hpp"
#include "reporter/fake_reporter_uploads.hpp"
#include "reporter/finish.hpp"
#include "reporter/finish_state.hpp"
#include "reporter/online_work.hpp"
#include "reporter/run_dir_fixture.hpp"
#include "reporter/task_fixture.hpp"
#include "support/log_capture.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Wait { Config, Finish };

boost::asio::awaitable<void> run_wait(Wait which, OnlineWork* work, std::optional<RunState>* state,
                                      Wal* wal, Receiver<ReporterEvent>* events) {
    if (which == Wait::Config)
        co_await work->wait_for_config_upload(*state, *wal, *events);
    else
        co_await work->wait_for_finish_tasks(*state, *wal, *events);
}

// The shutdown waits of an online run, against scripted fakes and with short
// limits in place of the real five and ten seconds.
class ShutdownWaitsTest : public testing::RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        settings_.run_id = "r1";
        settings_.run_dir = dir_;
        settings_.wal_path = dir_ / "run-r1.velmora";
        auto wal = Wal::open(run_dir(), settings_.wal_path.filename());
        ASSERT_TRUE(wal.ok());
        wal_.emplace(std::move(wal).value());
        auto [tx, rx] = make_channel<ReporterEvent>();
        events_.emplace(std::move(rx));
        ingest_ = std::make_shared<testing::FakeReporterIngest>();
        uploads_ = std::make_shared<testing::FakeReporterUploads>();
        work_ = std::make_unique<OnlineWork>(settings_, run_dir(), ioc_.get_executor(), TaskResultSender(tx),
                                             ingest_, uploads_);
        work_->set_shutdown_limits(kShortLimits);
        state_.emplace();
        state_->registration.registered_as(state_->registration.generation(), "sk");
    }

    void record_stop() {
        Json stop = Json::parse(R"({"kind":"exit","at":1,"payload":{"code":2}})");
        persist_pending_finish_state(run_dir(), *state_, stop);
        state_->finish.pending_stop = stop;
    }

    // Runs one wait to its end; returns how long it took.
    Clock::duration run(Wait which) {
        auto start = Clock::now();
        boost::asio::co_spawn(ioc_, run_wait(which, work_.get(), &state_, &*wal_, &*events_),
                              boost::asio::detached);
        ioc_.restart();
        ioc_.run();
        return Clock::now() - start;
    }

    // Whether the wait ends by itself, never by its limit: the limits become
    // an hour, so a wait that sat out a limit would still be running when
    // the generous bound for a busy machine runs out.
    bool ends_before_any_limit(Wait which) {
        work_->set_shutdown_limits(ShutdownLimits{1h, 1h, 20ms, 1h});
        const bool done = ends_within_a_minute(which);
        work_->set_shutdown_limits(kShortLimits);
        return done;
    }

    // Runs one wait for at most a minute; whether it ended by then.
    bool ends_within_a_minute(Wait which) {
        bool done = false;
        auto wait = [](Wait w, ShutdownWaitsTest* t, bool* finished) -> boost::asio::awaitable<void> {
            co_await run_wait(w, t->work_.get(), &t->state_, &*t->wal_, &*t->events_);
            *finished = true;
        };
        boost::asio::co_spawn(ioc_, wait(which, this, &done), boost::asio::detached);
        ioc_.restart();
        ioc_.run_for(60s);
        return done;
    }

    static constexpr ShutdownLimits kShortLimits{150ms, 400ms, 20ms, 100ms};

    ReporterSettings settings_;
    boost::asio::io_context ioc_;
    std::optional<Wal> wal_;
    std::optional<Receiver<ReporterEvent>> events_;
    std::shared_ptr<testing::FakeReporterIngest> ingest_;
    std::shared_ptr<testing::FakeReporterUploads> uploads_;
    std::unique_ptr<OnlineWork> work_;
    std::optional<RunState> state_;
};

TEST_F(ShutdownWaitsTest, AStopThatKeepsFailingIsRetriedUntilTheLimitAndKeptOnDisk) {
    record_stop();
    uploads_->stop_outcomes = std::deque<bool>(1000, false);
    auto took = run(Wait::Finish);
    EXPECT_GE(took, 400ms);
    // Tried again after a refusal, and never sooner than the pause allows.
    EXPECT_GE(uploads_->stops.size(), 2u);
    EXPECT_LE(uploads_->stops.size(), std::size_t(took / 20ms) + 1);
    EXPECT_TRUE(exists(kPendingFinishFile));
    // The limit may run out during a pause or while an attempt is on its
    // way: either way the stop is still owed, never taken as sent.
    EXPECT_TRUE(state_->finish.pending_stop || state_->finish.in_flight());
    EXPECT_TRUE(finish_outstanding(*state_));
}

// The final batch's in-flight entry cannot be written (a folder in its
// place): the flush fails at once, before anything is posted. It is tried
// again after the pause, never at once, said once, and the wait ends at its
// limit with the rows and the stop still owed.
TEST_F(ShutdownWaitsTest, AFlushThatFailsAtOnceIsRetriedAfterThePauseUntilTheLimit) {
    auto& log = testing::CapturedLog::install({{"velmora::reporter", 0}}, false);
    log.clear();
    testing::buffer_chunk(*state_, 1, {0.5});
    record_stop();
    std::filesystem::create_directory(dir_ / std::string(kInflightBatchesFileName));
    work_->set_shutdown_limits(ShutdownLimits{150ms, 400ms, 50ms, 100ms});

    const auto start = Clock::now();
    ASSERT_TRUE(ends_within_a_minute(Wait::Finish));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_TRUE(ingest_->batches.empty());
    EXPECT_TRUE(uploads_->stops.empty());
    EXPECT_TRUE(exists(kPendingFinishFile));
    EXPECT_TRUE(finish_outstanding(*state_));
    EXPECT_FALSE(state_->buffers.empty());
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("Flush failed") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("timed out waiting for finish tasks") != std::string::npos;
                            }),
              1);
}

TEST_F(ShutdownWaitsTest, FinishWaitEndsAsSoonAsTheStopLands) {
    record_stop();
    uploads_->stop_outcomes = {false, false};
    EXPECT_TRUE(ends_before_any_limit(Wait::Finish));
    EXPECT_EQ(uploads_->stops.size(), 3u);
    EXPECT_FALSE(exists(kPendingFinishFile));
    EXPECT_FALSE(finish_outstanding(*state_));
}

TEST_F(ShutdownWaitsTest, NothingToWaitForReturnsAtOnce) {
    EXPECT_TRUE(ends_before_any_limit(Wait::Finish));  // no stop recorded
    state_.reset();
    EXPECT_TRUE(ends_before_any_limit(Wait::Finish));
    EXPECT_TRUE(ends_before_any_limit(Wait::Config));
    EXPECT_TRUE(uploads_->calls.empty());
}

TEST_F(ShutdownWaitsTest, ConfigWaitRetriesAFailingUploadUntilItsLimit) {
    state_->config_dirty = true;
    state_->config_version = 1;
    ingest_->fail_everything = true;
    auto took = run(Wait::Config);
    EXPECT_GE(took, 150ms);
    EXPECT_GE(ingest_->configs.size(), 2u);
    EXPECT_TRUE(state_->config_dirty);

    // The upload cut off by the limit reports later; the next wait takes
    // its result before it starts another.
    ingest_->fail_everything = false;
    ingest_->configs.clear();
    EXPECT_TRUE(ends_before_any_limit(Wait::Config));
    EXPECT_GE(ingest_->configs.size(), 1u);
    EXPECT_FALSE(state_->config_dirty);
}

// The run's registration while a sync's committed histogram replay is out:
// neither the init nor the flush tick starts it, and the replay's result,
// whichever it is, does.
class ReplayTakeOverTest : public ShutdownWaitsTest {
protected:
    void SetUp() override {
        ShutdownWaitsTest::SetUp();
        state_.emplace();
    }

    // Runs the tasks started so far and drops what they report: the test
    // hands the loop the results it means.
    void run_tasks() {
        ioc_.restart();
        ioc_.run();
        while (events_->try_receive()) {
        }
    }

    std::size_t inits() const { return std::size_t(std::count(ingest_->calls.begin(), ingest_->calls.end(), "init")); }
};

TEST_F(ReplayTakeOverTest, RegistrationStartsOnlyOnceTheReplaysResultIsApplied) {
    const ReporterTaskResult results[] = {task_result::ReplaySucceeded{},
                                          task_result::ReplayFailed{"/ingest/batch error 400 Bad Request"}};
    for (const auto& result : results) {
        SCOPED_TRACE(result.index());
        ingest_->calls.clear();
        state_.emplace();
        work_->start_histogram_replay();
        ASSERT_TRUE(work_->histogram_replay_out());
        run_tasks();

        work_->spawn_run_start(*state_);  // the init message
        work_->on_flush_tick(state_, *wal_);
        run_tasks();
        EXPECT_EQ(inits(), 0u);
        EXPECT_FALSE(state_->registration.in_flight());
        EXPECT_FALSE(exists("init.status"));

        work_->handle_task_result(loop_event::TaskResult{result}, state_, *wal_);
        EXPECT_FALSE(work_->histogram_replay_out());
        EXPECT_TRUE(state_->registration.in_flight());
        run_tasks();
        EXPECT_EQ(inits(), 1u);
    }
}

TEST_F(ReplayTakeOverTest, AResultBeforeAnyInitLeavesTheInitToRegisterAtOnce) {
    work_->start_histogram_replay();
    run_tasks();
    std::optional<RunState> none;
    work_->handle_task_result(loop_event::TaskResult{task_result::ReplaySucceeded{}}, none, *wal_);
    EXPECT_FALSE(work_->histogram_replay_out());

    work_->spawn_run_start(*state_);
    run_tasks();
    EXPECT_EQ(inits(), 1u);
}

}  // namespace
}  // namespace velmora
