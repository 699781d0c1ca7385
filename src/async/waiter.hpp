#pragma once
// The suspension point shared by our channel, semaphore, sleeps and HTTP
// requests: a coroutine parks a Waiter somewhere, and whoever first claims it
// (a sender, a release, a timer, a cancellation) completes it with a value.
// Completion always goes through a post to the waiting coroutine's own
// executor, so it never resumes inline under somebody else's lock.
// A parked waiter counts as outstanding work of its executor.

#include <utility>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"

namespace velmora::detail {

template <class R>
class Waiter {
public:
    virtual ~Waiter() = default;

    // True for exactly one caller: the one that must then call complete().
    bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const { return claimed_.load(std::memory_order_acquire); }

    // Resumes the coroutine with `value`. Only after a successful claim().
    virtual void complete(R value) = 0;

    // Registers `fn` on `cancel` (nothing when null) and keeps it registered
    // until the coroutine resumes. Made and owned in one step, under the lock
    // the resumption takes to remove it: a cancel from another thread that
    // wakes the coroutine at once still finds the registration here, and the
    // resumption waits for that callback to return. When the token has
    // already fired, `fn` runs at once on this thread.
    void watch(const CancelToken* cancel, std::function<void()> fn) {
        if (cancel == nullptr) return;
        std::lock_guard lock(hold_->mu);
        hold_->reg = cancel->on_cancel(std::move(fn));
    }

protected:
    // The registration, shared with the resumption: the coroutine removes it
    // on its own executor before it goes on, and so waits there for a
    // cancellation callback still running on another thread. Otherwise the
    // coroutine could end, and its io_context be destroyed, while that thread
    // still holds a timer or an engine of it.
    struct Hold {
        std::mutex mu;
        CancelRegistration reg;
        void release() {
            CancelRegistration r;
            {
                std::lock_guard lock(mu);
                r = std::move(reg);
            }
        }
    };
    std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();

private:
    std::atomic<bool> claimed_{false};
};

template <class R, class Handler>
class WaiterImpl final : public Waiter<R> {
public:
    explicit WaiterImpl(Handler h)
        : handler_(std::move(h)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}

    void complete(R value) override {
        auto ex = boost::asio::get_associated_executor(handler_);
        boost::asio::post(ex, [h = std::move(handler_), v = std::move(value), w = std::move(work_),
                               hold = this->hold_]() mutable {
            hold->release();
            std::move(h)(std::move(v));
        });
    }

private:
    Handler handler_;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work_;
};

template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

// Suspends the calling coroutine; `park(WaiterPtr<R>)` stores the waiter
// where its completer will find it (and may complete it at once).
template <class R, class Park>
boost::asio::awaitable<R> suspend(Park park) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [park = std::move(park)](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            WaiterPtr<R> w = std::make_shared<WaiterImpl<R, H>>(std::move(handler));
            park(std::move(w));
        },
        boost::asio::use_awaitable);
}

// Claims and completes; false when someone else got there first.
template <class R>
bool try_complete(const WaiterPtr<R>& w, R value) {
    if (!w->claim()) return false;
    w->complete(std::move(value));
    return true;
}

}  // namespace velmora::detail
