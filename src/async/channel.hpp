#pragma once
// An awaitable channel: many senders, one or more receivers, bounded or
// unbounded, closable.
//
//   auto [tx, rx] = make_channel<Event>();          // unbounded
//   auto [tx, rx] = make_channel<Event>(64);        // bounded: send waits for room
//   co_await tx.send(ev);                           // false once closed
//   for (;;) {
//       std::optional<Event> ev = co_await rx.receive();  // nullopt: closed and drained
//       if (!ev) break;
//       ...
//   }
//
// (GCC 12 has miscompiled some coroutine calls awaited inside if/while
// conditions here; await into a named variable first.)
//
// Closing: close() on either end, or dropping every Sender (the last Sender
// handle closes the channel) or the Receiver. After close, values already
// queued are still received; pending and later sends fail and drop their value.
// A receive or send given a CancelToken ends as soon as the token fires
// (receive gives nullopt, send gives false); check the token to tell that
// apart from a closed channel.
//
// Thread safety: a mutex guards the queue; waiting coroutines are resumed by
// a post to their own executor, so any end may be used from any thread of a
// multi-threaded io_context.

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

template <class T>
class Channel {
public:
    static constexpr std::size_t unbounded = 0;

    // capacity 0 means unbounded.
    explicit Channel(std::size_t capacity = unbounded) : s_(std::make_shared<State>()) {
        s_->capacity = capacity;
    }
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for room in a bounded channel. False when closed (or cancelled):
    // the value is then dropped.
    boost::asio::awaitable<bool> send(T value, const CancelToken* cancel = nullptr) {
        if (cancel != nullptr && cancel->cancelled()) co_return false;
        {
            std::unique_lock lock(s_->mu);
            if (s_->closed) co_return false;
            if (s_->deliver_locked(value)) co_return true;
        }
        auto s = s_;
        co_return co_await detail::suspend<bool>([&](detail::WaiterPtr<bool> w) {
            // Once the waiter is published the coroutine may resume on
            // another thread and free this frame: take what is needed into
            // locals first, and watch the token before publishing.
            auto st = s;
            T v = std::move(value);
            watch_cancel(w, cancel);
            std::unique_lock lock(st->mu);
            if (w->claimed()) return;  // cancelled meanwhile
            if (st->closed) {
                detail::try_complete(w, false);
                return;
            }
            if (st->has_room_locked()) {
                // Claimed before the value goes in: a cancel racing with
                // this finds the send done, and a send that reports false
                // has delivered nothing.
                if (!w->claim()) return;
                st->deliver_locked(v);
                w->complete(true);
                return;
            }
            st->prune_locked();
            st->senders_waiting.push_back({w, std::move(v)});
        });
    }

    // Never waits: false when closed or full (the value is left untouched).
    bool try_send(T& value) {
        std::unique_lock lock(s_->mu);
        if (s_->closed) return false;
        return s_->deliver_locked(value);
    }
    bool try_send(T&& value) { return try_send(value); }

    // The next value; nullopt once closed and drained, or when cancelled.
    boost::asio::awaitable<std::optional<T>> receive(const CancelToken* cancel = nullptr) {
        if (cancel != nullptr && cancel->cancelled()) co_return std::nullopt;
        {
            std::unique_lock lock(s_->mu);
            if (auto v = s_->take_locked()) co_return v;
            if (s_->closed) co_return std::nullopt;
        }
        auto s = s_;
        co_return co_await detail::suspend<std::optional<T>>(
            [&](detail::WaiterPtr<std::optional<T>> w) {
                auto st = s;  // see send(): no frame access after publishing
                watch_cancel(w, cancel);
                std::unique_lock lock(st->mu);
                if (w->claimed()) return;
                if (!st->queue.empty()) {
                    // Claimed before the value leaves the queue: a cancel
                    // racing with this cannot drop a value already taken.
                    if (w->claim()) w->complete(st->take_locked());
                    return;
                }
                if (st->closed) {
                    detail::try_complete(w, std::optional<T>{});
                    return;
                }
                st->prune_locked();
                st->receivers_waiting.push_back(w);
            });
    }

    // Never waits: a queued value, or nullopt.
    std::optional<T> try_receive() {
        std::unique_lock lock(s_->mu);
        return s_->take_locked();
    }

    void close() {
        std::deque<detail::WaiterPtr<std::optional<T>>> receivers;
        std::deque<PendingSend> senders;
        {
            std::unique_lock lock(s_->mu);
            if (s_->closed) return;
            s_->closed = true;
            receivers.swap(s_->receivers_waiting);
            senders.swap(s_->senders_waiting);
        }
        for (auto& w : receivers) detail::try_complete(w, std::optional<T>{});
        for (auto& p : senders) detail::try_complete(p.waiter, false);
    }

    bool is_closed() const {
        std::unique_lock lock(s_->mu);
        return s_->closed;
    }
    // Values queued (not counting senders waiting for room).
    std::size_t size() const {
        std::unique_lock lock(s_->mu);
        return s_->queue.size();
    }

private:
    struct PendingSend {
        detail::WaiterPtr<bool> waiter;
        T value;
    };
    struct State {
        mutable std::mutex mu;
        std::size_t capacity = 0;
        bool closed = false;
        std::deque<T> queue;
        std::deque<detail::WaiterPtr<std::optional<T>>> receivers_waiting;
        std::deque<PendingSend> senders_waiting;

        // Whether deliver_locked() would succeed now. A receiver waits only
        // while the queue is empty, so room in the queue is the whole test.
        bool has_room_locked() const { return capacity == 0 || queue.size() < capacity; }

        // Hands the value to a waiting receiver or queues it if there is
        // room. Moves from `value` only on success.
        bool deliver_locked(T& value) {
            while (!receivers_waiting.empty()) {
                auto w = std::move(receivers_waiting.front());
                receivers_waiting.pop_front();
                if (w->claim()) {
                    w->complete(std::optional<T>(std::move(value)));
                    return true;
                }
            }
            if (capacity == 0 || queue.size() < capacity) {
                queue.push_back(std::move(value));
                return true;
            }
            return false;
        }

        // Takes the front value and lets one waiting sender fill the room.
        std::optional<T> take_locked() {
            if (queue.empty()) return std::nullopt;
            std::optional<T> v(std::move(queue.front()));
            queue.pop_front();
            while (!senders_waiting.empty()) {
                auto p = std::move(senders_waiting.front());
                senders_waiting.pop_front();
                if (p.waiter->claim()) {
                    queue.push_back(std::move(p.value));
                    p.waiter->complete(true);
                    break;
                }
            }
            return v;
        }

        // Drops waiters that a cancellation already completed.
        void prune_locked() {
            while (!receivers_waiting.empty() && receivers_waiting.front()->claimed())
                receivers_waiting.pop_front();
            while (!senders_waiting.empty() && senders_waiting.front().waiter->claimed())
                senders_waiting.pop_front();
            while (!receivers_waiting.empty() && receivers_waiting.back()->claimed())
                receivers_waiting.pop_back();
            while (!senders_waiting.empty() && senders_waiting.back().waiter->claimed())
                senders_waiting.pop_back();
        }
    };

    template <class R>
    static void watch_cancel(const detail::WaiterPtr<R>& w, const CancelToken* cancel) {
        std::weak_ptr<detail::Waiter<R>> weak = w;
        w->watch(cancel, [weak] {
            if (auto p = weak.lock()) detail::try_complete(p, R{});
        });
    }

    std::shared_ptr<State> s_;
};

// The sending end. Copies share the channel; when the last Sender handle is
// destroyed the channel closes, so the receiver sees the end of the stream.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel<T>> ch)
        : ch_(std::move(ch)), guard_(std::make_shared<Guard>(ch_)) {}

    boost::asio::awaitable<bool> send(T value, const CancelToken* cancel = nullptr) const {
        return ch_->send(std::move(value), cancel);
    }
    bool try_send(T value) const { return ch_->try_send(value); }
    void close() const { ch_->close(); }
    bool is_closed() const { return ch_->is_closed(); }
    explicit operator bool() const { return ch_ != nullptr; }

private:
    struct Guard {
        explicit Guard(std::shared_ptr<Channel<T>> c) : ch(std::move(c)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        std::shared_ptr<Channel<T>> ch;
        ~Guard() {
            if (ch) ch->close();
        }
    };
    std::shared_ptr<Channel<T>> ch_;
    std::shared_ptr<Guard> guard_;
};

// The receiving end; destroying it closes the channel so senders stop.
template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            if (ch_) ch_->close();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    ~Receiver() {
        if (ch_) ch_->close();
    }

    boost::asio::awaitable<std::optional<T>> receive(const CancelToken* cancel = nullptr) {
        return ch_->receive(cancel);
    }
    std::optional<T> try_receive() { return ch_->try_receive(); }
    void close() { ch_->close(); }
    bool is_closed() const { return ch_->is_closed(); }
    std::size_t size() const { return ch_->size(); }

private:
    std::shared_ptr<Channel<T>> ch_;
};

// A connected Sender/Receiver pair. capacity 0 means unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = Channel<T>::unbounded) {
    auto ch = std::make_shared<Channel<T>>(capacity);
    return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace velmora
