#include "common/cancel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A cancel from a thread of its own wakes a coroutine, which may end, and
// its io_context go, before that thread has let go of what the callback
// holds (a timer, a strand): removing the registration, as the woken waiter
// does, must wait until the callback has returned and released it.
TEST(CancelToken, RemovingARegistrationWaitsForItsCallbackRunningElsewhere) {
    CancelToken token;
    std::atomic<bool> entered{false}, released{false};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::optional<CancelRegistration> reg = token.on_cancel([held = std::move(held), &entered, &released] {
        entered = true;
        while (!released) std::this_thread::yield();
    });
    std::thread canceller([&] { token.cancel(); });
    while (!entered) std::this_thread::yield();
    // Lets the callback go a little later, so that a removal that did not
    // wait would be back first. Not a bound: one that waits passes however
    // long the machine takes.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        released = true;
    });
    reg.reset();
    EXPECT_TRUE(released);
    EXPECT_TRUE(watch.expired()) << "the callback's captures outlived its removal";
    canceller.join();
    releaser.join();
}

TEST(CancelToken, ACallbackMayRemoveItsOwnRegistration) {
    CancelToken token;
    std::optional<CancelRegistration> reg;
    int runs = 0;
    reg = token.on_cancel([&] {
        ++runs;
        reg.reset();
    });
    token.cancel();
    EXPECT_EQ(runs, 1);
    token.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(CancelToken, ARegistrationRemovedBeforeItsTurnNeverRuns) {
    CancelToken token;
    std::optional<CancelRegistration> second;
    // Whichever runs first removes the other: only one of them runs.
    std::optional<CancelRegistration> first;
    int runs = 0;
    first = token.on_cancel([&] {
        ++runs;
        second.reset();
    });
    second = token.on_cancel([&] {
        ++runs;
        first.reset();
    });
    token.cancel();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velmora
