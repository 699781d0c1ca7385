#include "common/cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/waiter.hpp"

namespace velmora {

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        remove_ = other.remove_;
        id_ = other.id_;
        other.remove_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

void CancelRegistration::reset() {
    if (remove_ != nullptr) {
        if (auto s = state_.lock()) remove_(s, id_);
    }
    state_.reset();
    remove_ = nullptr;
    id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    // A callback may drop the last handle of this token, this one included.
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock lock(s.mu);
    if (s.cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // One at a time, so that a registration removed meanwhile is either
    // still here (and dropped unrun) or the one running (and waited for).
    while (!s.callbacks.empty()) {
        auto node = s.callbacks.extract(s.callbacks.begin());
        s.running = node.key();
        s.running_on = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        node = {};  // what the callback captured goes before it counts as done
        lock.lock();
        s.running = 0;
        s.finished.notify_all();
    }
}

void CancelToken::remove(const std::shared_ptr<void>& state, std::uint64_t id) {
    auto* s = static_cast<State*>(state.get());
    std::function<void()> dropped;  // destroyed outside the lock
    std::unique_lock lock(s->mu);
    auto it = s->callbacks.find(id);
    if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
        lock.unlock();
        return;
    }
    // Removed from inside its own callback, or from the thread that runs it:
    // waiting would never end.
    if (s->running == id && s->running_on != std::this_thread::get_id())
        s->finished.wait(lock, [&] { return s->running != id; });
}

namespace detail {
std::atomic<void (*)()> on_cancel_registered{nullptr};
std::atomic<void (*)()> on_cancel_claimed{nullptr};
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    CancelRegistration reg;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            reg.state_ = std::static_pointer_cast<void>(state_);
            reg.remove_ = &CancelToken::remove;
            reg.id_ = id;
        }
    }
    if (reg.remove_ == nullptr) {
        fn();
        return reg;
    }
    if (auto* hook = detail::on_cancel_registered.load(std::memory_order_acquire)) hook();
    return reg;
}

CancelToken CancelToken::child() const {
    CancelToken c;
    std::weak_ptr<State> weak = c.state_;
    c.state_->parent_link = on_cancel([weak] {
        if (auto s = weak.lock()) {
            CancelToken t;
            t.state_ = s;
            t.cancel();
        }
    });
    return c;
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
