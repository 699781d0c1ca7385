#pragma once
// The per-run reporter: opens the run's write-ahead log, listens on the
// run's Unix socket, takes the SDK's single connection and runs the loop
// that logs and applies every frame, until the SDK closes the socket,
// standard input ends or Ctrl-C comes; then shuts the run down.

#include <utility>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "config/reporter_settings.hpp"

namespace velmora {

// The process's own inputs, so a test can run a reporter without them.
struct ReporterIo {
    int stdin_fd = STDIN_FILENO;  // -1: standard input is not watched
    bool watch_interrupt = true;  // Ctrl-C ends the loop
};

// Everything of the run (state, log, connection, timers) lives on the
// caller's executor, which must run one task at a time (a strand): nothing
// is locked. `run_dir` is settings.run_dir, opened once by the caller; the
// files below it are reached from there, never through a link. Fails only
// during start-up (the log cannot be opened, the socket cannot be set up);
// every end of the loop returns success.
boost::asio::awaitable<Status> run_reporter(HeldFolder run_dir, ReporterSettings settings, ReporterIo io = {});

// Why the loop ended; each carries the suspected reason of a lost_process
// stop.
enum class ShutdownReason { SdkDisconnected, ParentExited, Interrupted };
const char* shutdown_reason_text(ShutdownReason reason);

}  // namespace velmora
