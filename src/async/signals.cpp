#include "async/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "basics/exit_process.hpp"

namespace velmora {

namespace detail {
std::atomic<void (*)()> on_signal_action_awaited{nullptr};
}

struct SignalListener::State {
    SignalPlan plan;
    CancelToken token;
    std::vector<struct sigaction> previous;  // one per signal of the plan
    bool fired = false;                      // only the signal thread touches it
};

namespace {

using StatePtr = std::shared_ptr<SignalListener::State>;

std::atomic<int> g_pipe_write{-1};
std::mutex g_mu;
StatePtr g_current;  // the listener in place, under g_mu
// The listener whose first step and cancel the signal thread is running,
// and how many SignalHolds live; both under g_mu, and each change of either
// is announced on g_signals_quiet.
const SignalListener::State* g_acting_for = nullptr;
int g_signal_holds = 0;
std::condition_variable g_signals_quiet;
thread_local bool t_on_signal_thread = false;

extern "C" void write_signal_to_pipe(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(g_pipe_write.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

void act_on(int signal) {
    std::unique_lock lock(g_mu);
    StatePtr s = g_current;
    // A signal caught just before its listener went is dropped, as one
    // that came with nothing listening would have been handled by default
    // a moment later.
    if (!s || std::find(s->plan.signals.begin(), s->plan.signals.end(), signal) == s->plan.signals.end()) return;
    if (s->fired) {
        lock.unlock();
        if (s->plan.exit_on_second) exit_process(*s->plan.exit_on_second);
        return;
    }
    g_signals_quiet.wait(lock, [] { return g_signal_holds == 0; });
    if (g_current != s) return;
    s->fired = true;
    g_acting_for = s.get();
    lock.unlock();
    if (s->plan.on_first) s->plan.on_first(signal);
    s->token.cancel();
    lock.lock();
    g_acting_for = nullptr;
    lock.unlock();
    g_signals_quiet.notify_all();
}

// Waits under `lock` until the signal thread acts for `which` no longer
// (for no listener, when null). On the signal thread itself, waiting would
// never end, and the action is the caller's own.
void await_signal_action(std::unique_lock<std::mutex>& lock, const SignalListener::State* which) {
    if (t_on_signal_thread) return;
    auto busy = [which] { return g_acting_for != nullptr && (which == nullptr || g_acting_for == which); };
    if (!busy()) return;
    if (auto* hook = detail::on_signal_action_awaited.load(std::memory_order_acquire)) {
        lock.unlock();
        hook();
        lock.lock();
    }
    g_signals_quiet.wait(lock, [&] { return !busy(); });
}

void read_signals(int read_fd) {
    t_on_signal_thread = true;
    for (;;) {
        unsigned char byte = 0;
        const auto n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        act_on(byte);
    }
}

// The pipe and the thread that reads it, made once per process on first use
// and kept to its end.
bool signal_thread_running() {
    static const bool running = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // A full pipe drops the byte rather than blocking inside a handler;
        // a signal already waiting there is acted on anyway.
        if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        g_pipe_write.store(fds[1]);
        try {
            std::thread(read_signals, fds[0]).detach();
        } catch (...) {
            g_pipe_write.store(-1);
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        return true;
    }();
    return running;
}

void restore_handlers(const SignalListener::State& s, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ::sigaction(s.plan.signals[i], &s.previous[i], nullptr);
}

}  // namespace

SignalListener::SignalListener(SignalPlan plan, CancelToken token) : token_(std::move(token)) {
    if (!signal_thread_running()) return;
    auto s = std::make_shared<State>();
    s->plan = std::move(plan);
    s->token = token_;
    s->previous.resize(s->plan.signals.size());
    struct sigaction action {};
    action.sa_handler = write_signal_to_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    std::lock_guard lock(g_mu);
    if (g_current) return;
    for (std::size_t i = 0; i < s->plan.signals.size(); ++i) {
        if (::sigaction(s->plan.signals[i], &action, &s->previous[i]) != 0) {
            restore_handlers(*s, i);
            return;
        }
    }
    g_current = s;
    state_ = std::move(s);
}

SignalListener& SignalListener::operator=(SignalListener&& other) noexcept {
    if (this != &other) {
        reset();
        token_ = std::move(other.token_);
        state_ = std::move(other.state_);
    }
    return *this;
}

void SignalListener::reset() {
    if (!state_) return;
    std::unique_lock lock(g_mu);
    restore_handlers(*state_, state_->plan.signals.size());
    if (g_current == state_) g_current.reset();
    // Whoever removes a listener may next free what its token's callbacks
    // reach (a waiter's timer, the runtime itself).
    await_signal_action(lock, state_.get());
    state_.reset();
}

SignalHold::SignalHold() {
    std::unique_lock lock(g_mu);
    ++g_signal_holds;
    await_signal_action(lock, nullptr);
}

SignalHold::~SignalHold() {
    {
        std::lock_guard lock(g_mu);
        --g_signal_holds;
    }
    g_signals_quiet.notify_all();
}

void end_process_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Reached only for a signal whose default is not to end the process.
    std::_Exit(128 + signal);
}

}  // namespace velmora
