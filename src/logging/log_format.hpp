#pragma once
// The log line: "2026-02-19T14:30:52.123456Z  INFO velmora::sync: message\n".

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log_event.hpp"

namespace velmora::log {

// One event as the installed logger sees it, after the filter.
struct LogEvent {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields = {};
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// RFC 3339 in UTC with six fractional digits and the suffix Z.
std::string format_log_time(std::chrono::system_clock::time_point time);

// The whole line, newline included. With colours the level is coloured and
// the target dimmed by ANSI escape sequences.
std::string format_log_line(const LogEvent& event, bool colours);

}  // namespace velmora::log
