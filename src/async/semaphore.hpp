#pragma once
// A counting semaphore for coroutines, strictly first-come first-served:
// a waiter asking for many permits holds back later waiters asking for few,
// so a large request (a staged-media budget of several units) is never
// starved by a stream of small ones.
//
//   auto sem = std::make_shared<Semaphore>(10);
//   auto permit = co_await Semaphore::acquire_owned(sem, 1, &token);
//   if (!permit) co_return;          // cancelled or closed
//
// Thread safety: a mutex guards the count and the queue; waiters resume by a
// post to their own executor. Usable from any thread.

#include <utility>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/waiter.hpp"

namespace velmora {

class SemaphorePermit;

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits until `n` permits can be taken together, behind every earlier
    // waiter. False when cancelled or closed (nothing is then taken). A
    // request for more than the semaphore's initial permits waits until
    // enough have been released beyond that.
    boost::asio::awaitable<bool> acquire(std::size_t n = 1, const CancelToken* cancel = nullptr);

    // Takes `n` permits only if nobody waits and enough are free.
    bool try_acquire(std::size_t n = 1);

    void release(std::size_t n = 1);

    // Fails every waiting and later acquire; permits held stay valid.
    void close();

    std::size_t available() const;
    std::size_t waiting() const;

    // acquire() wrapped in a permit that releases on destruction.
    static boost::asio::awaitable<std::optional<SemaphorePermit>> acquire_owned(
        std::shared_ptr<Semaphore> sem, std::size_t n = 1, const CancelToken* cancel = nullptr);

private:
    struct Pending {
        std::size_t n;
        detail::WaiterPtr<bool> waiter;
    };
    struct State {
        mutable std::mutex mu;
        std::size_t available = 0;
        bool closed = false;
        std::deque<Pending> queue;
        void grant_locked();
        void drop_locked(const detail::Waiter<bool>* w);
    };
    std::shared_ptr<State> s_;
};

// Holds permits; gives them back when destroyed (or at release()).
class SemaphorePermit {
public:
    SemaphorePermit(std::shared_ptr<Semaphore> sem, std::size_t n) : sem_(std::move(sem)), n_(n) {}
    SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::move(o.sem_)), n_(o.n_) { o.n_ = 0; }
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
        if (this != &o) {
            release();
            sem_ = std::move(o.sem_);
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    void release() {
        if (sem_ && n_ > 0) sem_->release(n_);
        n_ = 0;
        sem_.reset();
    }
    std::size_t count() const { return n_; }

private:
    std::shared_ptr<Semaphore> sem_;
    std::size_t n_ = 0;
};

}  // namespace velmora
