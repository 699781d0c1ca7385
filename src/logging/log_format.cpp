/*
 * Renders one event as a single text line: UTC time, padded level, target, message, then the
 * fields as name=value. Colour sequences are added only around the level and the target, and each
 * is closed by a reset before the next part, so colour never runs into the message.
 */
#include "logging/log_format.hpp"

#include <ctime>

#include <fmt/format.h>

#include "basics/error.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora::log {

namespace {

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    // Reached only by a value outside the enumerators, which then prints uncoloured as "?".
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

std::string format_log_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(micros / 1'000'000);
    auto frac = micros % 1'000'000;
    // Division and remainder truncate towards zero, so one microsecond before 1970 gives 0 seconds
    // and -1; the correction makes that -1 seconds and 999999, printed as 23:59:59.999999.
    if (frac < 0) {  // before 1970: keep the fraction positive
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    // The reentrant form fills a local struct, so threads logging at once share no buffer.
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_log_line(const LogEvent& event, bool colours) {
    std::string line;
    line.reserve(48 + event.target.size() + event.message.size());
    line += format_log_time(event.time);
    line += ' ';
    std::string_view name = level_name(event.level);
    if (colours) line += level_colour(event.level);
    // Right-aligns the level to five columns: "INFO" gets one space, "ERROR" none. A name longer
    // than five would wrap the unsigned subtraction to a huge count.
    line.append(5 - name.size(), ' ');
    line += name;
    if (colours) line += kReset;
    line += ' ';
    if (colours) line += kDim;
    line += event.target;
    line += ':';
    if (colours) line += kReset;
    line += ' ';
    // Messages carry names and replies from outside; a line feed or an escape
    // sequence in them must not forge a line or steer the reader's terminal.
    line += visible_text(event.message);
    for (const Field& f : event.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += f.quoted ? quote_debug(f.value) : f.value;
    }
    line += '\n';
    return line;
}

}  // namespace velmora::log
