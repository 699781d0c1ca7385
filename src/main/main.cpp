#include "main/main.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/cli_command.hpp"
#include "common/blocking.hpp"
#include "common/log_fatal.hpp"
#include "common/exit_process.hpp"
#include "cli/handlers.hpp"

namespace velmora {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void ignore_sigpipe_in_this_process() {
    // A write to a closed pipe or socket then fails with EPIPE where it is
    // made (a dropped log line, a failed request) instead of killing the
    // process. A handler rather than SIG_IGN: child processes get the
    // default back on exec.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// An exception that nothing catches (a task's handler, a worker thread) is
// a bug: report it as a fatal internal failure (status 101) rather than
// aborting without a word.
void report_uncaught_exceptions() {
    std::set_terminate([] {
        std::string what = "terminate called";
        if (auto ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = std::string("uncaught exception: ") + e.what();
            } catch (...) {
                what = "uncaught exception";
            }
        }
        fatal_error(what);
    });
}

// The import job's segments and media pass through every worker thread in
// turn. With an arena per thread each thread keeps what it last freed, and
// once a large buffer has been freed glibc raises its mmap threshold, so the
// next segment's buffers come from the heap and stay there: the worker's
// memory would grow with the number of segments rather than with the runs
// in flight. Two arenas and a fixed threshold (large buffers are mapped and
// given back when freed), set before any worker thread exists.
void tune_allocator_for_import_job(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "import-job") return;
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// Runs the main task on a multi-thread io_context (one thread per processor)
// and returns its outcome once the runtime is shut down.
Status run_on_runtime(std::vector<std::string> argv) {
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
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
    boost::asio::co_spawn(io, async_main(std::move(argv)), [&done](std::exception_ptr ep, Status status) {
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
    });
    Status status = outcome.get();

    // Shut down: work already on the blocking pool is waited for first so
    // that it cannot complete into a destroyed context, then unfinished
    // tasks are dropped with the io_context.
    keep_running.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking_pool().stop();
    blocking_pool().join();
    runtime.reset();
    return status;
}

}  // namespace

boost::asio::awaitable<Status> dispatch_command(Commands command) {
    return std::visit(
        Overloaded{
            [](ReporterArgs a) { return run_reporter_command(std::move(a)); },
            [](SyncArgs a) { return run_sync_command(std::move(a)); },
            [](LoginArgs a) { return run_login_command(std::move(a)); },
            [](LogoutArgs a) { return run_logout_command(std::move(a)); },
            [](VerifyArgs a) { return run_verify_command(std::move(a)); },
            [](GetArgs a) { return run_get_command(std::move(a)); },
            [](MonitorArgs a) { return run_monitor_command(std::move(a)); },
            [](ExportArgs a) { return run_export_command(std::move(a)); },
            [](ImportArgs a) { return run_import_command(std::move(a)); },
            [](ImportJobArgs a) { return run_import_job_command(std::move(a)); },
        },
        std::move(command));
}

boost::asio::awaitable<Status> async_main(std::vector<std::string> argv) {
    Cli cli = parse_cli(argv);
    co_return co_await dispatch_command(std::move(cli.command));
}

int report_main_result(const Status& outcome) {
    if (outcome) return 0;
    std::string line = "Error: " + outcome.error().debug() + "\n";
    // One write so the report is never split; a failed write is ignored.
    for (size_t off = 0; off < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    return 1;
}

int main_entry(int argc, char** argv) {
    ignore_sigpipe_in_this_process();
    tune_allocator_for_import_job(argc, argv);
    report_uncaught_exceptions();
    std::vector<std::string> args(argv, argv + argc);
    Status outcome = run_on_runtime(std::move(args));
    // _Exit via exit_process: the blocking pool and other statics are not
    // torn down behind the back of anything still holding them.
    exit_process(report_main_result(outcome));
}

}  // namespace velmora
