#pragma once
// Cancellation for our coroutines. Asio 1.74 has no cancellation slots, so a
// task that must be stoppable takes a CancelToken and passes it to every wait
// it makes (sleeps, channel and semaphore waits, HTTP requests); cancel()
// wakes all of them at once.
//
// Thread safety: a token may be cancelled, polled and registered with from any
// thread. Callbacks run on the thread that calls cancel(), after the token's
// own mutex has been released, so they may take other locks; they must be
// short and must not block (our waiters only post a completion), since
// removing a registration waits for its running callback. A callback may
// drop every handle of its own token, and may remove its own registration.
//
// The one rule for callbacks: never remove a registration of another token.
// Two such callbacks, each removing the other's registration while their
// tokens are cancelled on two threads, would each wait for the other.
//
// A registration must be owned where its removal will look for it in the
// same step that makes it: a waiter does so under the lock that its
// resumption takes (Waiter::watch). Otherwise a cancel from another thread
// between the two wakes the coroutine, which then finds nothing to remove
// and so does not wait for the callback still running.

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora {

class CancelToken;

// Keeps a callback registered on a token; destroying it removes the callback.
// A callback that another thread is running at that moment is waited for,
// until it has returned and released what it captured: a coroutine woken by
// a cancel from a foreign thread may otherwise end, and its io_context be
// destroyed, while that thread still holds a timer or strand of it.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }

    void reset();

private:
    friend class CancelToken;
    struct State;
    std::weak_ptr<void> state_;
    void (*remove_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
    std::uint64_t id_ = 0;
};

// A shared cancellation flag. Copies share the flag. A child token is
// cancelled with its parent but can also be cancelled alone.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

    // A new token cancelled whenever this one is.
    CancelToken child() const;

    // Runs `fn` once when the token is cancelled; at once (on this thread)
    // when it already is. The callback stays registered while the returned
    // handle lives.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

private:
    struct State {
        std::mutex mu;
        std::atomic<bool> cancelled{false};
        std::uint64_t next_id = 1;
        std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
        // The callback cancel() is running (0: none), on which thread, and
        // the signal that it has returned and been destroyed.
        std::uint64_t running = 0;
        std::thread::id running_on;
        std::condition_variable finished;
        CancelRegistration parent_link;  // a child's hook on its parent
    };
    static void remove(const std::shared_ptr<void>& state, std::uint64_t id);
    std::shared_ptr<State> state_;
};

namespace detail {
// A seam for tests: when set, runs on the registering thread each time
// on_cancel() has put a callback in place, before it returns the
// registration, so that a test can cancel from another thread right there.
// Never set by the program.
extern std::atomic<void (*)()> on_cancel_registered;
}  // namespace detail

}  // namespace velmora
