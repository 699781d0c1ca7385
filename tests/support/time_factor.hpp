#pragma once
// Limits of unit tests on how long something may take are limits for a stuck
// test, not expectations of speed: a sanitized build on a small busy machine
// runs many times slower than a plain one on an idle machine. The
// environment's VELMORA_TEST_TIME_FACTOR (set by scripts/test for the
// sanitizer build) stretches every such limit; it is read only here.

#include <utility>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/sleep.hpp"

namespace velmora::testing {

inline double time_factor() {
    static const double factor = [] {
        const char* text = std::getenv("VELMORA_TEST_TIME_FACTOR");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return (end != text && value >= 1.0) ? value : 1.0;
    }();
    return factor;
}

// `limit` on an idle machine, stretched for this one.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::duration<double, Period>(limit.count()) * time_factor());
}

// A limit for waiting on a condition, started now: poll the condition, not
// the clock, and give up only once `passed()`.
class Deadline {
public:
    template <class Rep, class Period>
    explicit Deadline(std::chrono::duration<Rep, Period> limit)
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(scaled(limit))) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

// Polls `done` until it holds (true) or the stretched `limit` passes (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (const Deadline d(limit); !done();) {
        if (d.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The same from a coroutine, without holding its thread.
inline boost::asio::awaitable<bool> co_eventually(std::function<bool()> done,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (const Deadline d(limit); !done();) {
        if (d.passed()) co_return false;
        co_await sleep_for(std::chrono::milliseconds(1), nullptr);
    }
    co_return true;
}

}  // namespace velmora::testing
