/*
 * Passes real waits to sleep_for and turns manual ones into additions to a mutex-guarded time,
 * which moves only through sleep() and advance().
 */
#include "async/clock.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "basics/text.hpp"
#include "async/sleep.hpp"

namespace velmora {

boost::asio::awaitable<bool> RealClock::sleep(duration d, const CancelToken* cancel) {
    return sleep_for(d, cancel);
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

std::optional<std::chrono::milliseconds> test_time_limit() {
    // Read once, on the first call; later changes to the environment have no effect.
    static const std::optional<std::chrono::milliseconds> limit = []() -> std::optional<std::chrono::milliseconds> {
        const char* text = std::getenv("VELMORA_TEST_TIME_LIMIT_MS");
        if (text == nullptr) return std::nullopt;
        const auto ms = parse_decimal_u64(text);
        // Out-of-range values are ignored, not clamped: 3600000 is accepted, 3600001 gives no
        // limit.
        if (!ms || *ms == 0 || *ms > 3'600'000) return std::nullopt;
        return std::chrono::milliseconds(*ms);
    }();
    return limit;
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
    // A wait cancelled before it starts is not recorded and moves no time.
    if (cancel != nullptr && cancel->cancelled()) co_return false;
    {
        // Released before the co_await, since the coroutine may resume on another thread.
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        now_ += d;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Lets other queued handlers run, so the token may fire here; the wait then returns false but
    // stays recorded.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return !(cancel != nullptr && cancel->cancelled());
}

std::shared_ptr<Clock> shared_real_clock() {
    // The deleter does nothing because the clock is a static object.
    static std::shared_ptr<Clock> clock(&real_clock(), [](Clock*) {});
    return clock;
}

}  // namespace velmora
