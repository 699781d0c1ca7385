#include "main/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_command.hpp"
#include "basics/error.hpp"
#include "basics/exit_process.hpp"
#include "logging/log_fatal.hpp"
#include "console/output.hpp"
#include "main/command_table.hpp"
#include "main/runtime.hpp"

namespace velmora {

namespace {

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

// Help, version and a usage error end the process here, with the text on
// its stream. Help and version are what the command prints: with standard
// output closed they fail as every printing command does.
[[noreturn]] void end_with_parse_text(const cli::ParseExit& exit) {
    if (exit.to_stderr) {
        // A usage error has nowhere else to go when standard error fails.
        (void)write_text(stderr, exit.text);
        exit_process(exit.status);
    }
    if (Status s = check_standard_output(); !s) exit_process(report_main_result(s));
    if (Status s = write_stdout(exit.text); !s) exit_process(report_main_result(s));
    exit_process(exit.status);
}

}  // namespace

int report_main_result(const Status& outcome) {
    if (outcome) return 0;
    // A service's text in the failure had its credentials taken out where
    // it came in; the rest (a run's name, a path) is the user's own.
    std::string line = "Error: " + quote_debug(outcome.error().display()) + "\n";
    // One write so the report is never split; a failed write is ignored.
    for (size_t off = 0; off < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    return 1;
}

int main_entry(int argc, char** argv) {
    // Before anything opens a file, which could take a closed stream's number.
    hold_closed_standard_streams();
    ignore_sigpipe_in_this_process();
    report_uncaught_exceptions();
    // Parsed before the runtime exists: help, version and usage errors end
    // the process here, and the command's settings are known before any
    // thread starts.
    auto parsed = try_parse_cli(std::vector<std::string>(argv, argv + argc));
    if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) end_with_parse_text(*exit);
    CommandPlan plan = plan_command(std::move(std::get<Cli>(parsed).command));
    Status outcome = run_on_runtime(plan.settings, std::move(plan.task));
    // _Exit via exit_process: the blocking pool and other statics are not
    // torn down behind the back of anything still holding them.
    exit_process(report_main_result(outcome));
}

}  // namespace velmora
