#pragma once
// Ctrl-C, SIGTERM and their kin, for every command that reacts to them.
//
// A signal handler may safely do next to nothing, so ours only writes the
// signal's number to a pipe. One thread of the process reads the pipe and
// acts for the listener in place: the first signal runs the listener's first
// step and cancels its token; a later one ends the process when the listener
// says so and is ignored otherwise. The thread never waits on the runtime,
// so a second Ctrl-C works even while every task is stuck.
//
// One listener is in place at a time. Before it is, and once it is gone,
// the signals keep the effect they had (by default, ending the process).
//
// The token's callbacks run on the signal thread and may touch a timer or a
// strand of the runtime's io_context. So a listener's removal waits for an
// action under way for it, and a SignalHold keeps the thread from acting at
// all while the runtime goes.

#include <utility>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async/cancel.hpp"

namespace velmora {

// What a command does with the signals it listens for.
struct SignalPlan {
    // SIGINT, SIGTERM, ...
    std::vector<int> signals{};
    // Runs on the signal thread at the first of them, before the token is
    // cancelled: a notice, or a clean-up that then ends the process with
    // end_process_by_signal. Must not wait on the runtime.
    std::function<void(int signal)> on_first{};
    // A later signal ends the process at once with this status; without
    // one, later signals are ignored while the listener is in place.
    std::optional<int> exit_on_second{};
};

// Keeps a plan in place while it lives; destroying it gives the signals back
// the handling they had before.
class SignalListener {
public:
    // Listens to nothing.
    SignalListener() = default;
    // When another listener is in place or the handlers cannot be set, the
    // listener listens to nothing (installed() is false) and the signals keep
    // their effect.
    explicit SignalListener(SignalPlan plan, CancelToken token = {});
    SignalListener(SignalListener&& other) noexcept = default;
    SignalListener& operator=(SignalListener&& other) noexcept;
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;
    ~SignalListener() { reset(); }

    bool installed() const { return state_ != nullptr; }
    // Cancelled by the first signal.
    const CancelToken& token() const { return token_; }
    // Gives the signals back their earlier handling, once the signal thread
    // has finished acting for this listener (unless called from that
    // thread).
    void reset();

    struct State;

private:
    CancelToken token_;
    std::shared_ptr<State> state_;
};

// While it lives, the signal thread starts no first step for any listener;
// making it waits until a first step under way, and the cancel that
// follows it, have returned (unless made on that thread). A first signal
// that arrives meanwhile, and any after it, wait for the last hold to go;
// a signal after an earlier first one still ends the process at once.
class SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// Gives `signal` its default effect and raises it: the process ends as if
// nothing had listened, and whoever started it sees which signal ended it.
// Like the default effect, it flushes nothing.
[[noreturn]] void end_process_by_signal(int signal);

namespace detail {
// A seam for tests: when set, runs on a thread that is about to wait for the
// signal thread to finish acting for a listener, just before it waits.
// Never set by the program.
extern std::atomic<void (*)()> on_signal_action_awaited;
}  // namespace detail

}  // namespace velmora
