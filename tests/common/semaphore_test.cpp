#include "async/semaphore.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "support/time_factor.hpp"
#include "async/sleep.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::run_coro;

// A waiter asking for many permits is served before later small waiters,
// even while enough permits for the small ones are free.
TEST(Semaphore, AcquireManyIsNotStarvedBySmallerLaterWaiters) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto sem = std::make_shared<Semaphore>(4);
        EXPECT_TRUE(co_await sem->acquire(3));
        std::mutex mu;
        std::vector<int> order;
        boost::asio::co_spawn(ex, [sem, &mu, &order]() -> awaitable<void> {
            co_await sem->acquire(4);
            { std::lock_guard l(mu); order.push_back(4); }
            sem->release(4);
        }, boost::asio::detached);
        // Wait on the queue itself, not on the clock: under load a spawned
        // task may take a while to reach its acquire.
        auto queued = [&](std::size_t n) -> awaitable<void> {
            for (int i = 0; i < 5000 && sem->waiting() < n; ++i) co_await sleep_for(1ms);
        };
        co_await queued(1);
        boost::asio::co_spawn(ex, [sem, &mu, &order]() -> awaitable<void> {
            co_await sem->acquire(1);
            { std::lock_guard l(mu); order.push_back(1); }
            sem->release(1);
        }, boost::asio::detached);
        co_await queued(2);
        EXPECT_EQ(sem->waiting(), 2u);
        EXPECT_FALSE(sem->try_acquire(1));  // one is free, but others queue first
        {
            std::lock_guard l(mu);
            EXPECT_TRUE(order.empty());
        }
        sem->release(3);
        for (int i = 0; i < 5000; ++i) {
            { std::lock_guard l(mu); if (order.size() == 2) break; }
            co_await sleep_for(1ms);
        }
        std::lock_guard l(mu);
        EXPECT_EQ(order, (std::vector<int>{4, 1}));
        EXPECT_EQ(sem->available(), 4u);
    }());
}

// Cancelling the big waiter at the head of the queue lets the small ones in.
TEST(Semaphore, CancelledHeadWaiterUnblocksTheQueue) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto sem = std::make_shared<Semaphore>(2);
        EXPECT_TRUE(co_await sem->acquire(1));
        CancelToken token;
        std::atomic<int> big{-1}, small{-1};
        // Each spawned task takes its place in the queue before the next
        // step, however long a loaded machine takes to run it.
        auto queued = [&](std::size_t n) -> awaitable<void> {
            co_await testing::co_eventually([&] { return sem->waiting() >= n; });
        };
        boost::asio::co_spawn(ex, [sem, token, &big]() -> awaitable<void> {
            big = (co_await sem->acquire(2, &token)) ? 1 : 0;
        }, boost::asio::detached);
        co_await queued(1);
        boost::asio::co_spawn(ex, [sem, &small]() -> awaitable<void> {
            small = (co_await sem->acquire(1)) ? 1 : 0;
        }, boost::asio::detached);
        co_await queued(2);
        EXPECT_EQ(small, -1);
        token.cancel();
        co_await testing::co_eventually([&] { return big != -1 && small != -1; });
        EXPECT_EQ(big, 0);
        EXPECT_EQ(small, 1);
        EXPECT_EQ(sem->available(), 0u);
    }());
}

TEST(Semaphore, PermitReleasesAndCloseFailsWaiters) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto sem = std::make_shared<Semaphore>(1);
        {
            auto permit = co_await Semaphore::acquire_owned(sem);
            EXPECT_TRUE(permit.has_value());
            EXPECT_EQ(sem->available(), 0u);
        }
        EXPECT_EQ(sem->available(), 1u);
        EXPECT_TRUE(co_await sem->acquire());
        std::atomic<int> got{-1};
        boost::asio::co_spawn(ex, [sem, &got]() -> awaitable<void> {
            got = (co_await sem->acquire()) ? 1 : 0;
        }, boost::asio::detached);
        co_await sleep_for(10ms);
        sem->close();
        co_await testing::co_eventually([&] { return got != -1; });
        EXPECT_EQ(got, 0);
    }());
}

// Permits are never over-granted under contention from many threads.
TEST(Semaphore, NeverMoreHoldersThanPermits) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto sem = std::make_shared<Semaphore>(3);
        std::atomic<int> holders{0}, peak{0}, done{0};
        for (int t = 0; t < 32; ++t) {
            boost::asio::co_spawn(ex, [sem, &holders, &peak, &done]() -> awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    co_await sem->acquire();
                    int h = ++holders;
                    int p = peak.load();
                    while (h > p && !peak.compare_exchange_weak(p, h)) {}
                    co_await sleep_for(50us);
                    --holders;
                    sem->release();
                }
                ++done;
            }, boost::asio::detached);
        }
        while (done < 32) co_await sleep_for(1ms);
        EXPECT_LE(peak.load(), 3);
        EXPECT_EQ(sem->available(), 3u);
    }());
}

}  // namespace
}  // namespace velmora
