#pragma once
// Which log events pass: a list of directives read from VELMORA_LOG_FILTER
// or the command's default, e.g. "info" or "warn,velmora::sync=debug".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_event.hpp"

namespace velmora::log {

// One directive: a target prefix (empty: every target) and the most verbose
// level it lets through. `min_level` 5 stands for "off".
struct Directive {
    std::string target;
    int min_level = 0;
};

class LogFilter {
public:
    LogFilter() = default;  // no directives: nothing passes
    explicit LogFilter(std::vector<Directive> directives);

    // The directive with the longest matching target prefix decides; an
    // event that no directive matches is disabled.
    bool enabled(Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // longest target first
};

// Parses a comma-separated directive list; none when any directive is bad.
// An empty text is a valid list without directives.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for a command: `env_value` (VELMORA_LOG_FILTER as read, none
// when unset or not UTF-8) when it parses, otherwise the default list. A
// default that does not parse is a fatal internal failure.
LogFilter build_log_filter_from(const std::optional<std::string>& env_value, std::string_view default_directives);

// The same, reading VELMORA_LOG_FILTER from the environment.
LogFilter build_log_filter(std::string_view default_directives);

}  // namespace velmora::log
