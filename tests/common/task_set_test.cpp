/*
 * Runs task sets, cancel tokens, deadlines, sleeps and blocking calls inside real coroutines that
 * run_coro drives. Small helper coroutines supply the outcomes: success after a delay, an error
 * value, or an escaping exception. The tests spawn them into a set, then collect results by
 * joining, and cancel through the set, a parent token or a deadline. Short real sleeps order the
 * steps, so a task is already waiting or finished before the next check.
 */
#include "async/task_set.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "common/run_coro.hpp"
#include "support/time_factor.hpp"
#include "async/sleep.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::run_coro;

awaitable<Status> ok_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    co_return ok_status();
}
// Takes the text by value so the coroutine frame owns it; the body may first run after the
// caller's argument is gone.
awaitable<Status> fails(std::string text) { co_return Error::msg(std::move(text)); }
awaitable<Status> throws() {
    // Suspends first, so the exception leaves a resumed task and not its first step.
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST(TaskSet, JoinsResultsAndTurnsEscapedExceptionsIntoErrors) {
    run_coro([]() -> awaitable<void> {
        TaskSet set(co_await boost::asio::this_coro::executor);
        set.spawn(ok_after(5ms));
        set.spawn(fails("bad"));
        set.spawn(throws());
        EXPECT_EQ(set.size(), 3u);
        std::vector<std::string> errors;
        int oks = 0;
        // An empty optional means nothing is left to join, which ends the loop.
        while (auto r = co_await set.join_next()) {
            if (r->ok()) ++oks; else errors.push_back(r->error().display());
        }
        EXPECT_EQ(oks, 1);
        // Tasks finish in timing order, not spawn order, so the errors are sorted before
        // comparing.
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, (std::vector<std::string>{"bad", "task panicked: boom"}));
        EXPECT_TRUE(set.empty());
        EXPECT_FALSE((co_await set.join_next()).has_value());
    }());
}

// Abort wakes tasks sleeping with the set's token; they end promptly.
TEST(TaskSet, AbortWakesSleepingTasks) {
    run_coro([]() -> awaitable<void> {
        TaskSet set(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 5; ++i) {
            // The token is a parameter, not a capture: the closure dies at the end of this
            // statement, while the coroutine frame keeps its parameters.
            set.spawn([](CancelToken t) -> awaitable<Status> {
                bool slept = co_await sleep_for(1h, &t);
                if (!slept) co_return Error::msg("cancelled");
                co_return ok_status();
            }(set.token()));
        }
        // Lets the five tasks reach their sleep, so abort has sleepers to wake.
        co_await sleep_for(10ms);
        auto start = std::chrono::steady_clock::now();
        set.abort();
        Status st = co_await set.join_all();
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(2s));
        EXPECT_FALSE(st.ok());
        if (!st.ok()) {
            EXPECT_EQ(st.error().display(), "cancelled");
        }
    }());
}

TEST(TaskSet, TryJoinNextDoesNotWaitAndParentCancels) {
    run_coro([]() -> awaitable<void> {
        CancelToken parent;
        TaskSet set(co_await boost::asio::this_coro::executor, parent);
        set.spawn(ok_after(0ms));
        set.spawn([](CancelToken t) -> awaitable<Status> {
            // The sleep result is ignored, so a cancelled task still ends ok and join_all below
            // succeeds.
            co_await sleep_for(1h, &t);
            co_return ok_status();
        }(set.token()));
        co_await sleep_for(20ms);
        // After 20ms only the 0ms task is done: the first call takes its result, the second finds
        // just the sleeper and returns empty.
        EXPECT_TRUE(set.try_join_next().has_value());
        EXPECT_FALSE(set.try_join_next().has_value());
        parent.cancel();
        EXPECT_TRUE(set.token().cancelled());
        EXPECT_TRUE((co_await set.join_all()).ok());
    }());
}

// A bounded wait for a set: the deadline cancels the join, the set keeps its task.
TEST(TaskSet, JoinWithDeadline) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        TaskSet set(ex);
        set.spawn([](CancelToken t) -> awaitable<Status> {
            co_await sleep_for(1h, &t);
            co_return ok_status();
        }(set.token()));
        CancelToken limit;
        {
            Deadline d(ex, 20ms, limit);
            // Empty here means the wait was cut short, not that the set ran out; the size check
            // below still finds one task.
            EXPECT_FALSE((co_await set.join_next(&limit)).has_value());
            EXPECT_TRUE(d.expired());
        }
        EXPECT_EQ(set.size(), 1u);
        set.abort();
        // Joins without the limit token, which the deadline has already cancelled.
        EXPECT_TRUE((co_await set.join_next()).has_value());
    }());
}

TEST(Blocking, RunsOffTheLoopAndRethrows) {
    run_coro([]() -> awaitable<void> {
        auto loop_thread = std::this_thread::get_id();
        auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(pool_thread, loop_thread);
        co_await run_blocking([] {});
        bool thrown = false;
        try {
            // The explicit int return type is needed because a lambda that only throws would
            // deduce void.
            co_await run_blocking([]() -> int { throw std::runtime_error("disk"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "disk";
        }
        EXPECT_TRUE(thrown);
        // A unique_ptr cannot be copied, so the result must be moved all the way back to the
        // awaiting coroutine.
        auto moved = co_await run_blocking([] { return std::make_unique<int>(5); });
        EXPECT_EQ(*moved, 5);
    }(), 1);
}

TEST(Cancel, SleepWakesOnCancelAndChildFollowsParent) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        CancelToken parent;
        CancelToken child = parent.child();
        // Passes the lambda itself, not its awaitable, so co_spawn keeps the closure and its
        // captured token alive. Cancelling that copy reaches the child made from the original.
        boost::asio::co_spawn(ex, [parent]() -> awaitable<void> {
            co_await sleep_for(10ms);
            parent.cancel();
        }, boost::asio::detached);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await sleep_for(1h, &child));
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(2s));
        EXPECT_FALSE(co_await sleep_for(1h, &child));  // already cancelled
        EXPECT_TRUE(co_await sleep_for(1ms));
        int calls = 0;
        auto reg = child.on_cancel([&] { ++calls; });  // runs at once
        EXPECT_EQ(calls, 1);
        ManualClock clock;
        EXPECT_TRUE(co_await clock.sleep(5s));
        EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{5s}));
        EXPECT_FALSE(co_await clock.sleep(5s, &child));
    }());
}

}  // namespace
}  // namespace velmora
