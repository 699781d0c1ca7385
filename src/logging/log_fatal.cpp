/*
 * Ends the process on a fatal failure: the message goes to stderr, then to the installed hook, if
 * any, and the exit skips destructors and atexit handlers.
 */
#include "logging/log_fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velmora {

namespace {

// Built on first use, so a static initializer elsewhere can already install a hook.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& hook() {
    static std::function<void(std::string_view)> h;
    return h;
}

}  // namespace

void set_fatal_hook(std::function<void(std::string_view)> h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

void fatal_error(std::string_view what) {
    // A second failure while reporting the first (from another thread, or
    // from inside the hook) must not recurse.
    static std::atomic<bool> failing{false};
    if (failing.exchange(true)) std::_Exit(kFatalExitStatus);
    std::string line = "fatal error: ";
    line.append(what);
    line += '\n';
    std::fflush(stdout);
    // Bypasses stdio, so the message is out before the hook runs, even if the hook crashes.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::function<void(std::string_view)> h;
    {
        // The hook is copied and called unlocked; one that calls set_fatal_hook would otherwise
        // deadlock.
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (h) h(what);
    // _Exit need not flush stdio, so output the hook left buffered could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFatalExitStatus);
}

}  // namespace velmora
