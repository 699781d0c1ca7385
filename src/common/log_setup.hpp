#pragma once
// Installing the process-wide logger. A command installs at most one, as its
// first step; until then every log call is a no-op. A logger is a filter in
// front of a list of layers: the line writer, and for the import job a
// layer that forwards events to error reporting.

#include <memory>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/log_format.hpp"

namespace velmora::log {

// Receives every event that passed the filter. Must not throw; called from
// any thread.
class LogLayer {
public:
    virtual ~LogLayer() = default;
    virtual void on_event(const LogEvent& event) = 0;
};

// Writes each event as one whole line to a file descriptor, so lines of
// concurrent tasks never interleave. A failed write drops the line (one
// short note on standard error for the first failure); logging never fails
// a command.
class FdLineWriter : public LogLayer {
public:
    FdLineWriter(int fd, bool colours) : fd_(fd), colours_(colours) {}
    void on_event(const LogEvent& event) override;

private:
    int fd_;
    bool colours_;
};

struct Logger {
    LogFilter filter;
    std::vector<std::shared_ptr<LogLayer>> layers;

    bool enabled(Level level, std::string_view target) const { return filter.enabled(level, target); }
    // Hands the event to every layer; the caller has checked the filter.
    void dispatch(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields = {}) const;
};

// Installs the process-wide logger. A second installation is a programming
// error: fatal, with `failure_message` as the diagnostic (status 101).
void install_logger(std::unique_ptr<Logger> logger, std::string_view failure_message);

// Colours on standard output unless NO_COLOR is set to a non-empty value.
bool stdout_colours_enabled();

// sync, export wandb, import wandb: lines on standard output.
void install_stdout_logger(std::string_view default_directives);

// reporter: lines appended to an already open file (debug.log), never
// coloured. The logger owns the descriptor from here on.
void install_file_logger(int fd, std::string_view default_directives);

// import-job: standard output with the default "info", plus a layer that
// forwards events to error reporting (none when nullptr).
void install_job_logger(std::shared_ptr<LogLayer> error_forwarding);

// import-job as it runs: the forwarding layer is Sentry's (common/sentry),
// which does nothing while no client is bound.
void install_job_logger();

}  // namespace velmora::log
