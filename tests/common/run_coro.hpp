#pragma once
// Runs a coroutine to completion on a fresh io_context served by `threads`
// threads, the way the program runs its tasks, and returns its value.
// An exception from the coroutine is rethrown here.

#include <utility>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::testing {

inline void run_coro(boost::asio::awaitable<void> task, int threads = 4) {
    boost::asio::io_context ioc;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { error = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

template <class T>
T run_coro(boost::asio::awaitable<T> task, int threads = 4) {
    std::optional<T> value;
    // Wrapped, because co_spawn wants a default-constructible result.
    auto store = [](boost::asio::awaitable<T> t, std::optional<T>* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(t));
    };
    run_coro(store(std::move(task), &value), threads);
    return std::move(*value);
}

}  // namespace velmora::testing
