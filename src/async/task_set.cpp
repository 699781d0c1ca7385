/*
 * Spawns tasks detached and collects their results through a channel, in the order they finish. A
 * shared State holds that channel and the count of unjoined tasks; each running task owns a
 * reference to it, so it can still deliver after the set is gone.
 */
#include "async/task_set.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace velmora {

Error task_panic_error(const char* what) {
    return Error::msg(fmt::format("task panicked: {}", what));
}

TaskSet::TaskSet(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskSet::TaskSet(boost::asio::any_io_executor ex, const CancelToken& parent)
    : ex_(std::move(ex)), token_(parent.child()), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { abort(); }

boost::asio::awaitable<void> TaskSet::run(std::shared_ptr<State> state,
                                          boost::asio::awaitable<Status> task) {
    Status result;
    try {
        result = co_await std::move(task);
    } catch (const std::exception& e) {
        result = task_panic_error(e.what());
    } catch (...) {
        result = task_panic_error("unknown exception");
    }
    state->results.try_send(std::move(result));
}

void TaskSet::spawn(boost::asio::awaitable<Status> task) {
    // Counted before the task starts; otherwise a quick task could be joined first and take the
    // count below zero.
    state_->unjoined.fetch_add(1);
    boost::asio::co_spawn(ex_, run(state_, std::move(task)), boost::asio::detached);
}

boost::asio::awaitable<std::optional<Status>> TaskSet::join_next(const CancelToken* cancel) {
    // With nothing left to join, no result would ever arrive to end the wait.
    if (state_->unjoined.load() == 0) co_return std::nullopt;
    auto state = state_;
    auto r = co_await state->results.receive(cancel);
    // A cancelled wait took no result, so its task stays counted and can be joined later.
    if (r) state->unjoined.fetch_sub(1);
    co_return r;
}

std::optional<Status> TaskSet::try_join_next() {
    auto r = state_->results.try_receive();
    if (r) state_->unjoined.fetch_sub(1);
    return r;
}

// Keeps the first error to arrive and drops later ones. When `cancel` fires the loop ends early,
// with tasks possibly still unjoined.
boost::asio::awaitable<Status> TaskSet::join_all(const CancelToken* cancel) {
    Status first;
    for (;;) {
        // A co_await kept out of the loop condition: GCC 12 miscompiles some
        // coroutine calls awaited inside conditions.
        std::optional<Status> r = co_await join_next(cancel);
        if (!r) break;
        if (!r->ok() && first.ok()) first = std::move(*r);
    }
    co_return first;
}

}  // namespace velmora
