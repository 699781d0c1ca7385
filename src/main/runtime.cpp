#include "main/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/blocking.hpp"
#include "logging/log_fatal.hpp"
#include "async/signals.hpp"

namespace velmora {

namespace {

// Only the main thread exists yet: an arena limit set later would leave the
// arenas of threads that have already allocated in place.
void apply_allocator_settings(const ProcessSettings& settings) {
    if (settings.arena_limit) ::mallopt(M_ARENA_MAX, *settings.arena_limit);
    if (settings.mmap_threshold) ::mallopt(M_MMAP_THRESHOLD, *settings.mmap_threshold);
}

}  // namespace

Status run_on_runtime(const ProcessSettings& settings, boost::asio::awaitable<Status> task) {
    apply_allocator_settings(settings);

    const auto workers = static_cast<unsigned>(available_processors());
    std::unique_ptr<boost::asio::io_context> runtime;
    std::vector<std::thread> threads;
    try {
        runtime = std::make_unique<boost::asio::io_context>(static_cast<int>(workers));
    } catch (const std::exception& e) {
        fatal_error(std::string("Failed building the Runtime: ") + e.what());
    }
    boost::asio::io_context& io = *runtime;
    auto keep_running = boost::asio::make_work_guard(io);
    try {
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& e) {
        fatal_error(std::string("Failed building the Runtime: ") + e.what());
    }

    std::promise<Status> done;
    auto outcome = done.get_future();
    auto finished = [&done](std::exception_ptr ep, Status status) {
        if (ep) {
            // Handlers return errors as values; an exception reaching here is a bug.
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                fatal_error(std::string("uncaught exception in the main task: ") + e.what());
            } catch (...) {
                fatal_error("uncaught exception in the main task");
            }
        }
        done.set_value(std::move(status));
    };
    if (settings.scheduling == Scheduling::OneStrand)
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), std::move(finished));
    else
        boost::asio::co_spawn(io, std::move(task), std::move(finished));
    Status status = outcome.get();

    // Shut down: work already on the blocking pool is waited for first so
    // that it cannot complete into a destroyed context, then unfinished
    // tasks are dropped with the io_context.
    keep_running.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking_pool().stop();
    blocking_pool().join();
    {
        // A first signal's cancel, on the signal thread, may still hold a
        // timer or strand of this io_context, and the waiter it woke will
        // never run to wait for it: the context goes once that cancel has
        // returned, and before another can start.
        SignalHold quiet;
        runtime.reset();
    }
    return status;
}

}  // namespace velmora
