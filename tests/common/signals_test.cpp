// The signal listener: the first signal runs the first step and then
// cancels the token, later ones are ignored or end the process, one
// listener is in place at a time, and the earlier handling comes back.
// SIGUSR1 and SIGUSR2 stand for Ctrl-C and SIGTERM, which the test runner
// itself may send.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/cancel_hook.hpp"
#include "async/signals.hpp"
#include "support/time_factor.hpp"
#include "support/waypoints.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

using Handler = void (*)(int);

Handler handler_of(int signal) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

void nothing(int) {}

TEST(SignalListenerTest, TheFirstSignalRunsTheFirstStepThenCancelsTheTokenAndLaterOnesAreIgnored) {
    CancelToken token;
    std::atomic<int> steps{0};
    std::atomic<int> seen{0};
    std::atomic<bool> cancelled_during_step{true};
    SignalListener listener(SignalPlan{.signals = {SIGUSR1, SIGUSR2},
                                       .on_first =
                                           [&](int signal) {
                                               cancelled_during_step = token.cancelled();
                                               seen = signal;
                                               ++steps;
                                           }},
                            token);
    ASSERT_TRUE(listener.installed());
    ::raise(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return token.cancelled(); }));
    EXPECT_EQ(seen.load(), SIGUSR2);
    EXPECT_FALSE(cancelled_during_step.load());
    EXPECT_TRUE(listener.token().cancelled());

    // Without a status for them, later signals do nothing (their default
    // would end this process).
    ::raise(SIGUSR1);
    ::raise(SIGUSR2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(steps.load(), 1);
}

TEST(SignalListenerTest, OneListenerAtATimeAndTheEarlierHandlingComesBack) {
    struct sigaction mine {}, before {};
    mine.sa_handler = nothing;
    sigemptyset(&mine.sa_mask);
    ::sigaction(SIGUSR1, &mine, &before);
    {
        SignalListener first(SignalPlan{.signals = {SIGUSR1}});
        ASSERT_TRUE(first.installed());
        EXPECT_NE(handler_of(SIGUSR1), &nothing);
        EXPECT_FALSE(SignalListener(SignalPlan{.signals = {SIGUSR2}}).installed());
        first.reset();
        EXPECT_FALSE(first.installed());
        EXPECT_EQ(handler_of(SIGUSR1), &nothing);

        SignalListener second(SignalPlan{.signals = {SIGUSR1, SIGUSR2}});
        ASSERT_TRUE(second.installed());
        SignalListener moved = std::move(second);
        EXPECT_TRUE(moved.installed());
        EXPECT_FALSE(SignalListener(SignalPlan{.signals = {SIGUSR1}}).installed());
    }
    EXPECT_EQ(handler_of(SIGUSR1), &nothing);
    EXPECT_EQ(handler_of(SIGUSR2), SIG_DFL);
    ::sigaction(SIGUSR1, &before, nullptr);
}

// What the signal thread and the thread removing the listener have reached.
struct RemovalSteps : testing::Waypoints<RemovalSteps> {
    bool entered = false;   // the token's callback has begun
    bool awaited = false;   // the removal waits for the signal thread
    bool finished = false;  // the callback has returned
    bool returned = false;  // the removal has returned
};

// Whoever removes a listener may next free what its token's callbacks reach,
// so the removal must not come back while one of them still runs.
TEST(SignalListenerTest, RemovingAListenerWaitsForTheCancelItsSignalStarted) {
    RemovalSteps steps;
    CancelToken token;
    CancelRegistration reg = token.on_cancel([&] {
        steps.set(&RemovalSteps::entered);
        steps.wait(&RemovalSteps::awaited, &RemovalSteps::returned);
        steps.set(&RemovalSteps::finished);
    });
    testing::OnSignalActionAwaited awaited([&] { steps.set(&RemovalSteps::awaited); });
    SignalListener listener(SignalPlan{.signals = {SIGUSR1}}, token);
    ASSERT_TRUE(listener.installed());
    ::raise(SIGUSR1);
    steps.wait(&RemovalSteps::entered);
    ASSERT_TRUE(steps.reached(&RemovalSteps::entered));
    listener.reset();
    const bool finished_first = steps.reached(&RemovalSteps::finished);
    steps.set(&RemovalSteps::returned);
    EXPECT_TRUE(finished_first) << "the removal came back while the signal's cancel was running";
    EXPECT_TRUE(steps.reached(&RemovalSteps::awaited));
}

// Death tests run in a fresh process of their own: a forked copy of this one
// would lack the thread that reads the signals.
TEST(SignalListenerDeathTest, ASecondSignalEndsTheProcessWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalListener listener(SignalPlan{.signals = {SIGUSR1}, .exit_on_second = 3});
            ::raise(SIGUSR1);
            eventually([&] { return listener.token().cancelled(); });
            ::raise(SIGUSR1);
            std::this_thread::sleep_for(20s);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(SignalListenerDeathTest, AFirstStepCanEndTheProcessAsTheSignalWould) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalListener listener(
                SignalPlan{.signals = {SIGUSR2}, .on_first = [](int signal) { end_process_by_signal(signal); }});
            ::raise(SIGUSR2);
            std::this_thread::sleep_for(20s);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGUSR2), "");
}

}  // namespace
}  // namespace velmora
