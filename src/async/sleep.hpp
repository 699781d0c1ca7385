#pragma once
// Waits that a cancellation ends early: a sleep, and a deadline that cancels
// a token when its time is up. Built on the parked waiters of
// async/waiter.hpp, which themselves watch a token, so they live apart from
// the token itself.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"

namespace velmora {

namespace detail {
// A seam for tests: when set, runs on the cancelling thread each time a
// sleep's cancellation callback has claimed its waiter, before it touches
// the sleep's strand and timer, so that a test can hold it there while the
// coroutine's side goes on. Never set by the program.
extern std::atomic<void (*)()> on_cancel_claimed;
}  // namespace detail

// Sleeps for `d` on the calling coroutine's executor. Returns true after the
// full wait, false as soon as `cancel` fires (also when it already had).
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d,
                                       const CancelToken* cancel = nullptr);

// Cancels a token when a time limit passes, unless destroyed first. Used to
// bound a group of waits ("give the uploads up to 10 s").
class Deadline {
public:
    Deadline(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration limit,
             CancelToken token);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // True once the limit passed and the token was cancelled by it.
    bool expired() const { return expired_->load(); }

private:
    CancelToken stop_;
    std::shared_ptr<std::atomic<bool>> expired_;
};

}  // namespace velmora
