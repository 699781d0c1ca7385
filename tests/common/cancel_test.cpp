#include "async/cancel.hpp"
#include "async/sleep.hpp"

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/cancel_hook.hpp"
#include "async/channel.hpp"
#include "net/http_client.hpp"
#include "async/semaphore.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A cancel from a thread of its own wakes a coroutine, which may end, and
// its io_context go, before that thread has let go of what the callback
// holds (a timer, a strand): removing the registration, as the woken waiter
// does, must wait until the callback has returned and released it.
TEST(CancelToken, RemovingARegistrationWaitsForItsCallbackRunningElsewhere) {
    CancelToken token;
    std::atomic<bool> entered{false}, released{false};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::optional<CancelRegistration> reg = token.on_cancel([held = std::move(held), &entered, &released] {
        entered = true;
        while (!released) std::this_thread::yield();
    });
    std::thread canceller([&] { token.cancel(); });
    while (!entered) std::this_thread::yield();
    // Lets the callback go a little later, so that a removal that did not
    // wait would be back first. Not a bound: one that waits passes however
    // long the machine takes.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        released = true;
    });
    reg.reset();
    EXPECT_TRUE(released);
    EXPECT_TRUE(watch.expired()) << "the callback's captures outlived its removal";
    canceller.join();
    releaser.join();
}

TEST(CancelToken, ACallbackMayRemoveItsOwnRegistration) {
    CancelToken token;
    std::optional<CancelRegistration> reg;
    int runs = 0;
    reg = token.on_cancel([&] {
        ++runs;
        reg.reset();
    });
    token.cancel();
    EXPECT_EQ(runs, 1);
    token.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(CancelToken, ARegistrationRemovedBeforeItsTurnNeverRuns) {
    CancelToken token;
    std::optional<CancelRegistration> second;
    // Whichever runs first removes the other: only one of them runs.
    std::optional<CancelRegistration> first;
    int runs = 0;
    first = token.on_cancel([&] {
        ++runs;
        second.reset();
    });
    second = token.on_cancel([&] {
        ++runs;
        first.reset();
    });
    token.cancel();
    EXPECT_EQ(runs, 1);
}

// As the owner of a token and of its registration does when it ends.
TEST(CancelToken, ACallbackMayDropTheLastHandleOfItsOwnToken) {
    std::optional<CancelToken> token(std::in_place);
    std::optional<CancelRegistration> reg;
    int runs = 0;
    reg = token->on_cancel([&] {
        ++runs;
        reg.reset();
        token.reset();
    });
    token->cancel();
    EXPECT_EQ(runs, 1);
}

// A cancel from another thread that falls between a waiter's registration and
// its owning it, as a preempted thread would let happen. The registering
// thread stops there until the coroutine has resumed (or a short while has
// passed: it must not); the cancelling thread stops inside the callback,
// right after it has posted the wake-up, until the io_context is gone (or a
// short while has passed: it must not go first).
struct CancelWindow {
    std::mutex mu;
    std::condition_variable cv;
    bool registered = false;
    bool resumed = false;
    bool destroyed = false;
    bool resumed_inside_callback = false;
    std::thread::id canceller;
    std::atomic<bool> hooked{false};
    std::atomic<bool> paused{false};

    void set(bool CancelWindow::*flag) {
        {
            std::lock_guard lock(mu);
            this->*flag = true;
        }
        cv.notify_all();
    }
    bool wait(bool CancelWindow::*flag, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, testing::scaled(limit), [&] { return this->*flag; });
    }
};

// Runs everything on an io_context, and holds the cancelling thread right
// after its first post, as if preempted there.
template <class Inner>
struct PausingExecutor {
    Inner inner;
    CancelWindow* window;

    template <class F>
    void execute(F&& f) const {
        inner.execute(std::forward<F>(f));
        if (std::this_thread::get_id() != window->canceller || window->paused.exchange(true)) return;
        window->wait(&CancelWindow::destroyed, std::chrono::milliseconds(100));
        std::lock_guard lock(window->mu);
        window->resumed_inside_callback = window->resumed;
    }
    template <class P>
    auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner, p);
    }
    template <class P>
    auto require(const P& p) const
        -> PausingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner, p), window};
    }
    template <class P>
    auto prefer(const P& p) const
        -> PausingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner, p), window};
    }
    friend bool operator==(const PausingExecutor& a, const PausingExecutor& b) noexcept {
        return a.inner == b.inner && a.window == b.window;
    }
    friend bool operator!=(const PausingExecutor& a, const PausingExecutor& b) noexcept { return !(a == b); }
};

using WaitFn = boost::asio::awaitable<void> (*)(const CancelToken*);

int silent_port = 0;  // a loopback listener that never answers

boost::asio::awaitable<void> wait_in_sleep(const CancelToken* t) { co_await sleep_for(std::chrono::hours(1), t); }
boost::asio::awaitable<void> wait_in_semaphore(const CancelToken* t) {
    auto sem = std::make_shared<Semaphore>(0);
    co_await sem->acquire(1, t);
}
boost::asio::awaitable<void> wait_in_receive(const CancelToken* t) {
    Channel<int> ch;
    co_await ch.receive(t);
}
boost::asio::awaitable<void> wait_in_send(const CancelToken* t) {
    Channel<int> ch(1);
    co_await ch.send(1);
    co_await ch.send(2, t);
}
boost::asio::awaitable<void> wait_in_http(const CancelToken* t) {
    HttpClient http(HttpClientOptions::with(std::chrono::minutes(1)));
    HttpRequest r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(silent_port) + "/x";
    co_await http.send(std::move(r), t);
}

boost::asio::awaitable<void> wait_and_mark(WaitFn wait, const CancelToken* token, CancelWindow* window) {
    co_await wait(token);
    window->set(&CancelWindow::resumed);
}

// Two io threads, shut down as the program's runtime does: joined, then the
// io_context destroyed.
TEST(CancelToken, ACancelBetweenRegisteringAndOwningDoesNotResumeTheWaiterUnderItsCallback) {
    boost::asio::io_context server_ctx;
    boost::asio::ip::tcp::acceptor acceptor(server_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    silent_port = acceptor.local_endpoint().port();
    const std::pair<const char*, WaitFn> waits[] = {
        {"sleep", &wait_in_sleep},     {"semaphore", &wait_in_semaphore}, {"receive", &wait_in_receive},
        {"send", &wait_in_send},       {"http", &wait_in_http},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        CancelWindow window;
        CancelToken token;
        // Cancels in any case, so that a waiter that never registered still
        // ends and the checks below report it.
        std::thread canceller([&] {
            window.wait(&CancelWindow::registered, std::chrono::seconds(30));
            token.cancel();
        });
        window.canceller = canceller.get_id();
        {
            testing::OnCancelRegistered hook([&] {
                if (window.hooked.exchange(true)) return;
                window.set(&CancelWindow::registered);
                window.wait(&CancelWindow::resumed, std::chrono::milliseconds(100));
            });
            boost::asio::io_context ioc;
            PausingExecutor<boost::asio::io_context::executor_type> ex{ioc.get_executor(), &window};
            boost::asio::co_spawn(ex, wait_and_mark(wait, &token, &window), boost::asio::detached);
            std::thread second([&] { ioc.run(); });
            ioc.run();
            second.join();
        }
        window.set(&CancelWindow::destroyed);
        canceller.join();
        EXPECT_TRUE(window.registered);
        EXPECT_TRUE(window.resumed);
        EXPECT_FALSE(window.resumed_inside_callback);
    }
}

}  // namespace
}  // namespace velmora
