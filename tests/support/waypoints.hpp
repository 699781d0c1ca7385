#pragma once
// Points that the threads of a test reach, as flags of `Self` set once each,
// so that one thread can hold still until another is where the test needs
// it.
//
//   struct Window : testing::Waypoints<Window> { bool entered = false; };
//   window.set(&Window::entered);  ...  window.wait(&Window::entered);

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/time_factor.hpp"

namespace velmora::testing {

template <class Self>
class Waypoints {
public:
    using Point = bool Self::*;

    void set(Point p) {
        {
            std::lock_guard lock(mu_);
            self().*p = true;
        }
        cv_.notify_all();
    }
    bool reached(Point p) {
        std::lock_guard lock(mu_);
        return self().*p;
    }
    // Until `a` (or `b`) is reached. The limit only ends a stuck test.
    void wait(Point a, Point b = nullptr) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, scaled(std::chrono::seconds(30)),
                     [&] { return self().*a || (b != nullptr && self().*b); });
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace velmora::testing
