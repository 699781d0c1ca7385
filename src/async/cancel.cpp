#include "async/cancel.hpp"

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

}  // namespace velmora
