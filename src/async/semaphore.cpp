/*
 * Hands out counted permits in queue order. A request is met on the spot when nobody is queued and
 * enough permits are free; otherwise it parks a waiter that a release, a cancellation or close()
 * completes. Count, queue and closed flag sit under one mutex in a shared State, and whoever
 * claims a waiter first decides its result.
 */
#include "async/semaphore.hpp"

#include <algorithm>

namespace velmora {

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) {
    s_->available = permits;
}

Semaphore::~Semaphore() { close(); }

void Semaphore::State::grant_locked() {
    while (!queue.empty()) {
        Pending& front = queue.front();
        if (front.waiter->claimed()) {  // cancelled meanwhile
            queue.pop_front();
            continue;
        }
        // The front request blocks those behind it: with 3 free and requests for 5 and 1 queued,
        // neither is granted until 2 more come back.
        if (front.n > available) return;
        if (front.waiter->claim()) {
            available -= front.n;
            front.waiter->complete(true);
        }
        queue.pop_front();
    }
}

// Does nothing when the waiter is not queued, as when its token fires before it was pushed.
void Semaphore::State::drop_locked(const detail::Waiter<bool>* w) {
    auto it = std::find_if(queue.begin(), queue.end(),
                           [w](const Pending& p) { return p.waiter.get() == w; });
    if (it != queue.end()) queue.erase(it);
}

boost::asio::awaitable<bool> Semaphore::acquire(std::size_t n, const CancelToken* cancel) {
    if (cancel != nullptr && cancel->cancelled()) co_return false;
    // Asking for nothing succeeds even on a closed semaphore.
    if (n == 0) co_return true;
    auto s = s_;
    {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return false;
        // Without the empty-queue test a newcomer would overtake waiters already in line.
        if (s->queue.empty() && s->available >= n) {
            s->available -= n;
            co_return true;
        }
    }
    co_return co_await detail::suspend<bool>([&](detail::WaiterPtr<bool> w) {
        // Once the waiter is queued the coroutine may resume on another
        // thread and free this frame: use locals only, and watch the token
        // before queueing.
        auto st = s;
        std::size_t want = n;
        // Weak, so that a registered callback keeps neither the state nor the waiter alive.
        std::weak_ptr<State> weak_state = st;
        std::weak_ptr<detail::Waiter<bool>> weak = w;
        w->watch(cancel, [weak_state, weak] {
            auto st2 = weak_state.lock();
            auto w2 = weak.lock();
            if (!st2 || !w2) return;
            std::lock_guard lock(st2->mu);
            if (!w2->claim()) return;  // already granted
            w2->complete(false);
            st2->drop_locked(w2.get());
            // The cancelled waiter may have been holding back smaller ones.
            st2->grant_locked();
        });
        // Locked only after watch(): a token that has already fired runs the callback on this
        // thread, and it takes the same mutex.
        std::lock_guard lock(st->mu);
        if (w->claimed()) return;  // cancelled meanwhile
        if (st->closed) {
            detail::try_complete(w, false);
            return;
        }
        st->queue.push_back({want, w});
        // Permits released since the check above found no waiter to wake, so the queue must be
        // tried again here.
        st->grant_locked();
    });
}

bool Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    while (!s_->queue.empty() && s_->queue.front().waiter->claimed()) s_->queue.pop_front();
    if (!s_->queue.empty() || s_->available < n) return false;
    s_->available -= n;
    return true;
}

void Semaphore::release(std::size_t n) {
    std::lock_guard lock(s_->mu);
    s_->available += n;
    s_->grant_locked();
}

void Semaphore::close() {
    // Swapped out under the lock and completed after it; a cancellation racing with this loop is
    // settled by the claim.
    std::deque<Pending> waiters;
    {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        waiters.swap(s_->queue);
    }
    for (auto& p : waiters) detail::try_complete(p.waiter, false);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(s_->mu);
    return s_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(s_->mu);
    std::size_t count = 0;
    for (const auto& p : s_->queue) count += p.waiter->claimed() ? 0 : 1;
    return count;
}

boost::asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire_owned(
    std::shared_ptr<Semaphore> sem, std::size_t n, const CancelToken* cancel) {
    // The parameter keeps the semaphore alive during the wait and moves into the permit only once
    // the permits are taken.
    Semaphore& ref = *sem;
    bool got = co_await ref.acquire(n, cancel);
    if (!got) co_return std::nullopt;
    co_return std::optional<SemaphorePermit>(std::in_place, std::move(sem), n);
}

}  // namespace velmora
