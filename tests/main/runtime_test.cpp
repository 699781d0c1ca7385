// Where a command's task runs: on one strand, nothing it spawns on its
// executor ever runs beside it, though the runtime has several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/runtime.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Meeting {
    std::atomic<int> present{0};
    std::atomic<int> met{0};
    std::atomic<int> left{0};
};

// Waits for the other task without giving its thread back: only a task
// running at the same time on another thread can be there with it.
asio::awaitable<void> wait_for_partner(std::shared_ptr<Meeting> m, Clock::duration patience) {
    bool met = m->present.fetch_add(1) == 1;
    const auto until = Clock::now() + patience;
    while (!met && Clock::now() < until) {
        std::this_thread::yield();
        met = m->present.load() == 2;
    }
    if (met) m->met.fetch_add(1);
    m->present.fetch_sub(1);
    m->left.fetch_add(1);
    co_return;
}

// Two tasks spawned on the command's executor: how many of them met.
int partners_met(Scheduling scheduling, Clock::duration patience) {
    auto meeting = std::make_shared<Meeting>();
    auto command = [](std::shared_ptr<Meeting> m, Clock::duration patience) -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, wait_for_partner(m, patience), asio::detached);
        asio::co_spawn(ex, wait_for_partner(m, patience), asio::detached);
        asio::steady_timer tick(ex);
        while (m->left.load() < 2) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return ok_status();
    };
    Status outcome = run_on_runtime(ProcessSettings{scheduling}, command(meeting, patience));
    EXPECT_TRUE(outcome);
    return meeting->met.load();
}

TEST(Runtime, OneStrandRunsTheCommandsTasksOneAtATime) {
    EXPECT_EQ(partners_met(Scheduling::OneStrand, 300ms), 0);
}

}  // namespace
}  // namespace velmora
