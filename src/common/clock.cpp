/*
 * Provides a shared real clock and a manual one that sleeps without waiting: its time jumps at
 * once, guarded by mu_.
 */
#include "common/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

boost::asio::awaitable<bool> RealClock::sleep(duration d, const CancelToken* cancel) {
    return sleep_for(d, cancel);
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

void ManualClock::advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
}

std::vector<Clock::duration> ManualClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

boost::asio::awaitable<bool> ManualClock::sleep(duration d, const CancelToken* cancel) {
    if (cancel != nullptr && cancel->cancelled()) co_return false;
    {
        // Released before the first co_await, as the coroutine may resume on another thread, which
        // must not unlock this mutex.
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        now_ += d;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Yields once so that queued work can run, and perhaps cancel, before the check below.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return !(cancel != nullptr && cancel->cancelled());
}

std::shared_ptr<Clock> shared_real_clock() {
    // The empty deleter keeps shared_ptr from deleting a static object.
    static std::shared_ptr<Clock> clock(&real_clock(), [](Clock*) {});
    return clock;
}

}  // namespace velmora
