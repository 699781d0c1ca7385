// The heartbeat task: its pace, the cancellation it carries, its failures
// and how it ends.
#include <functional>
#include <thread>

#include "import_job/heartbeat.hpp"
#include "import_job/import_job_test_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Runs the import job's heartbeat task to its end and checks the waits, requests, flags and log
// lines it leaves behind. Each test arranges a stop, scripted replies or an abort, and then calls
// run(), which blocks until the coroutine returns. The task works on the fixture's own stop_ and
// cancel_, so a test can raise the first from a clock hook and read the second once run() is back.
class HeartbeatTest : public ControlPlaneTest {
protected:
    void run(AxiomHandle axiom = nullptr) {
        Status s = run_coro(run_import_job_heartbeat(client_, stop_, cancel_, std::move(axiom)));
        EXPECT_TRUE(s.ok());
    }
    std::size_t heartbeats() { return control_plane().requests_to("heartbeat").size(); }

    JobFlag stop_ = new_job_flag();
    JobCancel cancel_ = new_job_cancel();
};

TEST_F(HeartbeatTest, AStopDuringTheFirstWaitEndsWithoutARequest) {
    auto clock = std::make_shared<HookClock>();
    // The hook fires inside the wait, so the flag is already up when the task wakes. One sleep and
    // no request show that the stop is looked at between the two.
    clock->hook = [this](Clock::duration) { stop_->store(true); };
    client_.clock = clock;
    run();
    EXPECT_EQ(heartbeats(), 0u);
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{5s}));
    EXPECT_FALSE(cancel_.raised());
}

TEST_F(HeartbeatTest, ACancellationRequestRaisesTheFlagOnceAndEndsTheTask) {
    control_plane().cancel_on_heartbeat("job-1", 3);
    run();
    EXPECT_TRUE(cancel_.raised());
    // The waits that take the job's token wake in the same step.
    EXPECT_TRUE(cancel_.token.cancelled());
    EXPECT_EQ(heartbeats(), 3u);
    // Every request came after its own 5 s wait.
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{5s, 5s, 5s}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HeartbeatTest, EachFailedCycleWarnsAndShipsOneEvent) {
    // Cycle one spends four 503 replies, with waits of 250 ms, 500 ms and 1 s between them. Cycle
    // two gets a 200 without `cancelRequested`, which fails at once. Cycle three is unscripted and
    // brings the cancellation.
    control_plane().script("heartbeat", Json::parse(R"([503, 503, 503, {"status": 503, "raw": "down"},
                                                        {"status": 200, "raw": "{\"cancel\": 1}"}])"));
    control_plane().cancel_on_heartbeat("job-1", 1);
    AxiomSettings settings;
    settings.dataset = "d";
    settings.token = "t";
    auto axiom = std::make_shared<AxiomLogSink>(settings);
    run(axiom);
    EXPECT_TRUE(cancel_.raised());
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{5s, 250ms, 500ms, 1s, 5s, 5s}));
    std::vector<std::string> failures;
    for (const auto& w : warnings())
        if (w.rfind("heartbeat failed: ", 0) == 0) failures.push_back(w);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "heartbeat failed: Control-plane POST heartbeat failed (503 Service Unavailable): down");
    EXPECT_EQ(failures[1], "heartbeat failed: Invalid control-plane response for heartbeat: missing field "
                           "`cancelRequested` in struct HeartbeatResponse");
    auto [records, dropped] = axiom->take();
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i]["level"], "warn");
        EXPECT_EQ(records[i]["message"], "Heartbeat failed: " + failures[i].substr(std::string("heartbeat failed: ").size()));
    }
}

TEST_F(HeartbeatTest, AnAbortEndsTheTaskDuringTheWait) {
    CancelToken abort;
    client_ = client_.with_cancel(abort);
    // The wait has to last in real time, so that the abort at 50 ms lands inside the first 5 s.
    client_.clock = shared_real_clock();
    std::thread aborter([abort] {
        std::this_thread::sleep_for(50ms);
        abort.cancel();
    });
    // Without the abort this would beat for ever.
    run();
    aborter.join();
    EXPECT_EQ(heartbeats(), 0u);
    EXPECT_FALSE(cancel_.raised());
}

TEST_F(HeartbeatTest, AnAbortEndsTheTaskDuringARequest) {
    CancelToken abort;
    client_ = client_.with_cancel(abort);
    control_plane().script("heartbeat", Json::parse(R"([{"delay": 30}])"));
    std::thread aborter([this, abort] {
        // Polls for at most 2000 x 10 ms = 20 s until the request is recorded. Its reply is held
        // back, so the abort hits an open request.
        for (int i = 0; i < 2000 && heartbeats() == 0; ++i) std::this_thread::sleep_for(10ms);
        abort.cancel();
    });
    run();
    aborter.join();
    EXPECT_EQ(heartbeats(), 1u);
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(cancel_.raised());
}

}  // namespace
}  // namespace velmora::testing
