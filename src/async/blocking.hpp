#pragma once
// The blocking pool: file-system and CPU-heavy work (Parquet conversion,
// deleting files) runs here so that it never stalls an io_context thread.
//
//   auto bytes = co_await run_blocking([&] { return read_whole_file(path); });
//
// The caller resumes on its own executor. An exception thrown by `f` is
// rethrown in the caller (convert it to an Error there, or return a Result
// from `f`). The pool is created on first use and lives until process exit,
// when work already running is waited for.

#include <utility>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

// The processors this process may run on (its affinity mask, as taskset
// sets it), at least 1: what the runtime's workers and the blocking pool are
// counted by, so that a run pinned to two cores starts no threads for eight.
std::size_t available_processors();

boost::asio::thread_pool& blocking_pool();

namespace detail {
template <class Handler>
auto track_work(const Handler& h) {
    return boost::asio::prefer(boost::asio::get_associated_executor(h),
                               boost::asio::execution::outstanding_work.tracked);
}

// Runs `f` on the pool; completes with (exception, result) on the caller's
// executor.
template <class Sig, class Call>
auto on_blocking_pool(Call call) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
        [call = std::move(call)](auto handler) mutable {
            auto work = track_work(handler);
            boost::asio::post(blocking_pool(), [call = std::move(call), h = std::move(handler),
                                                work = std::move(work)]() mutable {
                call(std::move(h));
            });
        },
        boost::asio::use_awaitable);
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    // The calls are named locals, not temporaries inside the co_await:
    // GCC 12 destroys such temporaries' captures twice.
    if constexpr (std::is_void_v<R>) {
        auto call = [f = std::move(f)](auto h) mutable {
                std::exception_ptr ep;
                try {
                    f();
                } catch (...) {
                    ep = std::current_exception();
                }
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            };
        co_await detail::on_blocking_pool<void(std::exception_ptr)>(std::move(call));
    } else {
        auto call = [f = std::move(f)](auto h) mutable {
                std::exception_ptr ep;
                std::optional<R> value;
                try {
                    value.emplace(f());
                } catch (...) {
                    ep = std::current_exception();
                }
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), ep, value = std::move(value)]() mutable {
                    std::move(h)(ep, std::move(value));
                });
            };
        std::optional<R> v =
            co_await detail::on_blocking_pool<void(std::exception_ptr, std::optional<R>)>(std::move(call));
        co_return std::move(*v);
    }
}

}  // namespace velmora
