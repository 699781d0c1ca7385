#pragma once
// Runs an action on the registering thread each time a cancellation callback
// has just been registered, while this object lives: the moment a thread
// could be preempted before the waiter owns its registration.

#include <utility>

#include <functional>

#include "common/cancel.hpp"

namespace velmora::testing {

class OnCancelRegistered {
public:
    explicit OnCancelRegistered(std::function<void()> action) {
        slot() = std::move(action);
        detail::on_cancel_registered.store(&run);
    }
    ~OnCancelRegistered() {
        detail::on_cancel_registered.store(nullptr);
        slot() = nullptr;
    }
    OnCancelRegistered(const OnCancelRegistered&) = delete;
    OnCancelRegistered& operator=(const OnCancelRegistered&) = delete;

private:
    static std::function<void()>& slot() {
        static std::function<void()> action;
        return action;
    }
    static void run() { slot()(); }
};

}  // namespace velmora::testing
