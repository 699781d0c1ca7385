#include "async/sleep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/waiter.hpp"

namespace velmora {

namespace detail {
std::atomic<void (*)()> on_cancel_claimed{nullptr};
}

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d,
                                       const CancelToken* cancel) {
    if (cancel != nullptr && cancel->cancelled()) co_return false;
    if (d <= std::chrono::steady_clock::duration::zero()) co_return true;
    auto ex = co_await boost::asio::this_coro::executor;
    // The timer lives on a strand so that a cancellation arriving on another
    // thread never touches it concurrently with its own wait.
    auto strand = boost::asio::make_strand(ex);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, d);
    co_return co_await detail::suspend<bool>([&](detail::WaiterPtr<bool> w) {
        // Once the timer runs the coroutine may resume on another thread and
        // free this frame: use locals only, and watch the token first.
        auto tm = timer;
        auto st = strand;
        std::weak_ptr<detail::Waiter<bool>> weak = w;
        w->watch(cancel, [weak, tm, st] {
            if (auto w2 = weak.lock()) {
                if (detail::try_complete(w2, false)) {
                    if (auto* hook = detail::on_cancel_claimed.load(std::memory_order_acquire)) hook();
                    boost::asio::post(st, [tm] { tm->cancel(); });
                }
            }
        });
        boost::asio::post(st, [tm, w] {
            if (w->claimed()) return;  // cancelled before the wait began
            tm->async_wait([w](boost::system::error_code) { detail::try_complete(w, true); });
        });
    });
}

namespace {
boost::asio::awaitable<void> run_deadline(std::chrono::steady_clock::duration limit,
                                          CancelToken stop, CancelToken target,
                                          std::shared_ptr<std::atomic<bool>> expired) {
    // Awaited outside the if: GCC 12 miscompiles a coroutine call awaited
    // inside a condition here.
    bool slept = co_await sleep_for(limit, &stop);
    if (slept) {
        expired->store(true);
        target.cancel();
    }
}
}  // namespace

Deadline::Deadline(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration limit,
                   CancelToken token)
    : expired_(std::make_shared<std::atomic<bool>>(false)) {
    boost::asio::co_spawn(ex, run_deadline(limit, stop_, std::move(token), expired_),
                          boost::asio::detached);
}

Deadline::~Deadline() { stop_.cancel(); }

}  // namespace velmora
