#pragma once
// Actions that tests put at the program's seams, each in place while its
// object lives: on the registering thread each time a cancellation callback
// has just been registered (the moment a thread could be preempted before
// the waiter owns its registration); on the cancelling thread each time a
// sleep's cancellation callback has claimed its waiter; on a thread about
// to wait for the signal thread to finish acting.

#include <utility>

#include <atomic>
#include <functional>

#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "async/signals.hpp"

namespace velmora::testing {

template <std::atomic<void (*)()>& Seam>
class SeamAction {
public:
    explicit SeamAction(std::function<void()> action) {
        slot() = std::move(action);
        Seam.store(&run);
    }
    ~SeamAction() {
        Seam.store(nullptr);
        slot() = nullptr;
    }
    SeamAction(const SeamAction&) = delete;
    SeamAction& operator=(const SeamAction&) = delete;

private:
    static std::function<void()>& slot() {
        static std::function<void()> action;
        return action;
    }
    static void run() { slot()(); }
};

using OnCancelRegistered = SeamAction<detail::on_cancel_registered>;
using OnCancelClaimed = SeamAction<detail::on_cancel_claimed>;
using OnSignalActionAwaited = SeamAction<detail::on_signal_action_awaited>;

}  // namespace velmora::testing
