/*
 * Assembles loggers and writes their lines to a file descriptor. Each installer gets a filter and
 * a line writer from one helper and passes the finished logger to install_logger, which accepts
 * only the first. Later each event is formatted and written under a mutex shared by all writers.
 */
#include "logging/log_setup.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console/progress.hpp"

namespace velmora::log {

namespace {

// Serialises the rare partial write so that even then a line stays whole.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

void note_write_failure(int err) {
    static std::atomic<bool> noted{false};
    // The exchange returns the earlier value, so exactly one caller gets past this even when
    // several threads fail together.
    if (noted.exchange(true)) return;
    std::string note = "velmora: dropping log lines: ";
    note += std::strerror(err);
    note += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, note.data(), note.size());
}

}  // namespace

void FdLineWriter::on_event(const LogEvent& event) {
    // Formatted before the lock is taken, so other threads wait only for the write itself.
    std::string line = format_log_line(event, colours_);
    std::lock_guard lock(write_mutex());
    // On a terminal a progress bar may hold the cursor mid-line.
    write_past_progress_bars(fd_, [&] {
        size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
            // Interrupted by a signal before any byte was written: try again from the same offset.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A return of 0 sets no errno, so EIO stands in for it. The return below leaves
                // only the lambda, giving up the rest of this line.
                note_write_failure(n < 0 ? errno : EIO);
                return;
            }
            off += static_cast<size_t>(n);
        }
    });
}

bool stdout_colours_enabled() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || no_color[0] == '\0';
}

namespace {

// The filter from VELMORA_LOG_FILTER (else the defaults) and one line writer.
std::unique_ptr<Logger> line_logger(std::string_view default_directives, int fd, bool colours) {
    auto logger = std::make_unique<Logger>();
    logger->filter = build_log_filter(default_directives);
    logger->layers.push_back(std::make_shared<FdLineWriter>(fd, colours));
    return logger;
}

}  // namespace

void install_stdout_logger(std::string_view default_directives) {
    install_logger(line_logger(default_directives, STDOUT_FILENO, stdout_colours_enabled()),
                   "Unable to install global subscriber");
}

void install_file_logger(int fd, std::string_view default_directives) {
    install_logger(line_logger(default_directives, fd, false), "Unable to install global subscriber");
}

void install_job_logger(std::shared_ptr<LogLayer> error_forwarding) {
    auto logger = line_logger("info", STDOUT_FILENO, stdout_colours_enabled());
    // Added after the line writer, and dispatch goes through the layers in order, so a line is
    // written before its event is forwarded.
    if (error_forwarding) logger->layers.push_back(std::move(error_forwarding));
    install_logger(std::move(logger), "failed to set global default subscriber");
}

}  // namespace velmora::log
