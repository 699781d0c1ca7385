// Where a command's task runs: on one strand, nothing it spawns on its
// executor ever runs beside it, though the runtime has several threads.
// And how the runtime goes: never while a signal's cancellation still holds
// a piece of it.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "common/cancel_hook.hpp"
#include "async/signals.hpp"
#include "main/runtime.hpp"
#include "support/time_factor.hpp"
#include "support/waypoints.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Meeting {
    std::atomic<int> present{0};
    std::atomic<int> met{0};
    std::atomic<int> left{0};
};

// Waits for the other task without giving its thread back: only a task
// running at the same time on another thread can be there with it.
asio::awaitable<void> wait_for_partner(std::shared_ptr<Meeting> m, Clock::duration patience) {
    bool met = m->present.fetch_add(1) == 1;
    const auto until = Clock::now() + patience;
    while (!met && Clock::now() < until) {
        std::this_thread::yield();
        // The partner may have come, counted the meeting and left between
        // two looks.
        met = m->present.load() == 2 || m->met.load() > 0;
    }
    if (met) m->met.fetch_add(1);
    m->present.fetch_sub(1);
    m->left.fetch_add(1);
    co_return;
}

// Two tasks spawned on the command's executor: how many of them met.
int partners_met(Scheduling scheduling, Clock::duration patience) {
    auto meeting = std::make_shared<Meeting>();
    auto command = [](std::shared_ptr<Meeting> m, Clock::duration patience) -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, wait_for_partner(m, patience), asio::detached);
        asio::co_spawn(ex, wait_for_partner(m, patience), asio::detached);
        asio::steady_timer tick(ex);
        while (m->left.load() < 2) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return ok_status();
    };
    Status outcome = run_on_runtime(ProcessSettings{scheduling}, command(meeting, patience));
    EXPECT_TRUE(outcome);
    return meeting->met.load();
}

TEST(Runtime, OneStrandRunsTheCommandsTasksOneAtATime) {
    EXPECT_EQ(partners_met(Scheduling::OneStrand, 300ms), 0);
}

// One worker for each processor the process may run on, as taskset leaves
// it, not one for each the machine has: two tasks meet only where two
// workers run. The runtime's threads take the pinning of the thread that
// starts them.
TEST(Runtime, ItsWorkersAreTheProcessorsTheProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    if (processors.size() < 2) GTEST_SKIP() << "needs two processors to tell one worker from several";

    struct Case {
        std::size_t pinned;
        int met;
        Clock::duration patience;
    } cases[] = {
        // Never meeting takes the whole patience twice, so it is short.
        {1, 0, 300ms},
        // Meeting needs both workers running at once on a busy machine.
        {2, 2, std::chrono::duration_cast<Clock::duration>(30s * velmora::testing::time_factor())},
    };
    for (const Case& c : cases) {
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (std::size_t i = 0; i < c.pinned; ++i) CPU_SET(processors[i], &pinned);
        ASSERT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
        EXPECT_EQ(partners_met(Scheduling::Threads, c.patience), c.met) << c.pinned << " processor(s)";
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// The steps of a shutdown that a Ctrl-C meets half-way.
struct ShutdownWindow : velmora::testing::Waypoints<ShutdownWindow> {
    bool registered = false;  // the sleeper's cancellation is in place
    bool watching = false;    // a runtime thread waits for the runtime to stop
    bool claimed = false;     // the signal thread has claimed the sleeper
    bool awaited = false;     // the shutdown waits for the signal thread
    bool destroyed = false;   // the runtime is gone
};

// Leaves a task sleeping on `token` behind, and a handler that keeps one of
// the runtime's threads until the runtime has been told to stop, then sends
// the signal and waits until its cancellation has claimed the sleeper: the
// sleeper's wake-up is queued on a stopped runtime, never run, and the
// signal thread is still inside the sleep's callback.
asio::awaitable<Status> leave_a_sleeper(CancelToken token, ShutdownWindow* window) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, sleep_for(std::chrono::hours(1), &token), asio::detached);
    const bool registered =
        co_await velmora::testing::co_eventually([window] { return window->reached(&ShutdownWindow::registered); });
    EXPECT_TRUE(registered);
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    asio::post(strand, [&io, window] {
        window->set(&ShutdownWindow::watching);
        EXPECT_TRUE(velmora::testing::eventually([&io] { return io.stopped(); }, std::chrono::seconds(30)));
        ::raise(SIGUSR1);
        window->wait(&ShutdownWindow::claimed);
    });
    // Returning first would let the runtime stop before that handler began.
    const bool watching =
        co_await velmora::testing::co_eventually([window] { return window->reached(&ShutdownWindow::watching); });
    EXPECT_TRUE(watching);
    co_return ok_status();
}

TEST(Runtime, ItsShutdownWaitsForASignalsCancellationStillRunning) {
    // The window is held open by keeping one worker busy while another
    // finishes the command.
    if (available_processors() < 2) GTEST_SKIP() << "needs two of the runtime's workers";
    ShutdownWindow window;
    CancelToken token;
    SignalListener listener(SignalPlan{.signals = {SIGUSR1}}, token);
    ASSERT_TRUE(listener.installed());
    {
        velmora::testing::OnCancelRegistered registered([&] { window.set(&ShutdownWindow::registered); });
        // Held until the runtime is gone, or the shutdown waits for it.
        velmora::testing::OnCancelClaimed claimed([&] {
            window.set(&ShutdownWindow::claimed);
            window.wait(&ShutdownWindow::destroyed, &ShutdownWindow::awaited);
        });
        velmora::testing::OnSignalActionAwaited awaited([&] { window.set(&ShutdownWindow::awaited); });
        EXPECT_TRUE(run_on_runtime(ProcessSettings{}, leave_a_sleeper(token, &window)));
        // The shutdown itself waited: the listener's removal below waits
        // for the same action, and would pass for it.
        EXPECT_TRUE(window.reached(&ShutdownWindow::awaited));
        window.set(&ShutdownWindow::destroyed);
        // The signal thread's action, done with whatever it held.
        listener.reset();
    }
    EXPECT_TRUE(window.reached(&ShutdownWindow::claimed));
}

}  // namespace
}  // namespace velmora
