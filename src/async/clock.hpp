#pragma once
// The clock that retry and wait loops use, so tests can check the waits
// without spending them: RealClock sleeps on the io_context's timers,
// ManualClock only records each wait and moves its own time forward.

#include <utility>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"

namespace velmora {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits `d`; false as soon as `cancel` fires.
    virtual boost::asio::awaitable<bool> sleep(duration d, const CancelToken* cancel = nullptr) = 0;
};

class RealClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<bool> sleep(duration d, const CancelToken* cancel = nullptr) override;
};

// The process-wide real clock.
Clock& real_clock();

// For tests only: VELMORA_TEST_TIME_LIMIT_MS in the environment, a positive
// number of milliseconds (at most an hour), stands for every time bound of a
// connection to a service past connecting (an HTTP client's total, idle
// time-out and rate floor's window; a Convex connection's idle limit), so
// that a test of a bound of a minute need not wait a minute. None when unset.
std::optional<std::chrono::milliseconds> test_time_limit();
// The same clock for holders that keep a shared pointer to their clock.
std::shared_ptr<Clock> shared_real_clock();

// A clock for tests: sleep() returns at once (after yielding to the
// executor), records the wait and advances now() by it.
class ManualClock final : public Clock {
public:
    time_point now() const override;
    boost::asio::awaitable<bool> sleep(duration d, const CancelToken* cancel = nullptr) override;

    void advance(duration d);
    std::vector<duration> sleeps() const;

private:
    mutable std::mutex mu_;
    time_point now_{};
    std::vector<duration> sleeps_;
};

}  // namespace velmora
