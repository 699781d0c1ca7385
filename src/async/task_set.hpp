#pragma once
// A set of spawned tasks that can be joined one by one or all together and
// aborted. Each task is a coroutine returning Status; an exception escaping
// it is caught at the task boundary and becomes an Error value, so errors
// never cross tasks as exceptions.
//
//   TaskSet uploads(ex);
//   uploads.spawn(upload_one(file, uploads.token()));
//   Status all = co_await uploads.join_all();       // or join_next() one by one
//
// Aborting cancels the set's token: Asio 1.74 cannot stop a coroutine from
// outside, so tasks end at their next wait that takes the token (sleeps,
// channel and semaphore waits, HTTP requests). Destroying the set aborts it;
// tasks still running keep what they need alive and finish on their own.
//
// Thread safety: spawn, abort and the join calls may be used from any thread;
// the results travel over an internal channel.

#include <utility>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "basics/result.hpp"

namespace velmora {

class TaskSet {
public:
    // Tasks run on `ex`. The set's token is a child of `parent` when given.
    explicit TaskSet(boost::asio::any_io_executor ex);
    TaskSet(boost::asio::any_io_executor ex, const CancelToken& parent);
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts the task at once on the set's executor.
    void spawn(boost::asio::awaitable<Status> task);

    // The token every task of the set should wait with.
    const CancelToken& token() const { return token_; }

    // Tasks spawned and not yet joined (running or finished).
    std::size_t size() const { return state_->unjoined.load(); }
    bool empty() const { return size() == 0; }

    // The result of the next task to finish; nullopt when the set holds no
    // task, or when `cancel` fires first.
    boost::asio::awaitable<std::optional<Status>> join_next(const CancelToken* cancel = nullptr);

    // A finished task's result without waiting.
    std::optional<Status> try_join_next();

    // Waits for every task; the first error among them (all are joined).
    boost::asio::awaitable<Status> join_all(const CancelToken* cancel = nullptr);

    // Cancels the set's token.
    void abort() { token_.cancel(); }

private:
    struct State {
        Channel<Status> results;
        std::atomic<std::size_t> unjoined{0};
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state,
                                            boost::asio::awaitable<Status> task);

    boost::asio::any_io_executor ex_;
    CancelToken token_;
    std::shared_ptr<State> state_;
};

// The message an exception escaping a task becomes.
Error task_panic_error(const char* what);

}  // namespace velmora
