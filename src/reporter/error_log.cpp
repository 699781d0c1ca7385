#include "reporter/error_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "basics/visible_text.hpp"
#include "reporter/log_target.hpp"

namespace velmora {

void append_error_log(const HeldFolder& run_dir, std::string_view message) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::string line;
    if (since.count() < 0) {
        line = "0";
    } else {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        line = fmt::format("{}.{:09}", secs.count(), nanos.count());
    }
    line += '\t';
    // Server replies end up in this line (a credential they echoed was taken
    // out where they came in); `tail` of the file must not act on their
    // control characters.
    line += visible_text(message);
    line += '\n';
    // Never silent: debug.log says why errors.log lacks the line.
    const auto failed = [&](const Error& why) {
        log::warn(kReporterLog, "Failed to append to {}: {}", (run_dir / "logs/errors.log").string(), why.display());
    };
    auto opened = run_dir.open_file("logs/errors.log",
                                    Open::Write | Open::Append | Open::Create | Open::RegularOnly | Open::OwnerWritesOnly);
    if (!opened) return failed(opened.error());
    // One write, so a line is never split between two reporters' lines.
    const ssize_t n = ::write(opened->fd(), line.data(), line.size());
    if (n < 0) failed(Error::last_os());
    else if (std::size_t(n) != line.size()) failed(Error::os(ENOSPC));
}

}  // namespace velmora
