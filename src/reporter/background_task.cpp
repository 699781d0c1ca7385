/*
 * Runs a task detached under a guard that turns an escaping exception into the result on_exception
 * builds, and sends that instead.
 */
#include "reporter/background_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora {

namespace {

boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> task,
                                     std::function<ReporterTaskResult(std::string)> on_exception,
                                     TaskResultSender results) {
    std::string what;
    try {
        // A task that returns normally has reported for itself, so the guard sends nothing more.
        co_await std::move(task);
        co_return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown error";
    }
    results.send(on_exception(std::move(what)));
}

}  // namespace

void spawn_reporter_task(const TaskEnv& env, boost::asio::awaitable<void> task,
                         std::function<ReporterTaskResult(std::string)> on_exception) {
    // guarded takes its arguments by value, so the coroutine owns them after this call returns.
    boost::asio::co_spawn(env.executor,
                          guarded(std::move(task), std::move(on_exception), env.results),
                          boost::asio::detached);
}

}  // namespace velmora
