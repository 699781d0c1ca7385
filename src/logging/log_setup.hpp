#pragma once
// Installing the process-wide logger. A command installs at most one, as its
// first step; until then every log call is a no-op. A logger is a filter in
// front of a list of layers: the line writer, and for the import job a
// layer that forwards events to error reporting.

#include <memory>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace velmora::log {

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

// Colours on standard output unless NO_COLOR is set to a non-empty value.
bool stdout_colours_enabled();

// sync, export wandb, import wandb: lines on standard output.
void install_stdout_logger(std::string_view default_directives);

// reporter: lines appended to an already open file (debug.log), never
// coloured. The logger owns the descriptor from here on.
void install_file_logger(int fd, std::string_view default_directives);

// import-job: standard output with the default "info", plus a layer that
// forwards events to error reporting (none when nullptr). Logging knows no
// error reporting of its own: the command hands Sentry's layer in.
void install_job_logger(std::shared_ptr<LogLayer> error_forwarding);

}  // namespace velmora::log
