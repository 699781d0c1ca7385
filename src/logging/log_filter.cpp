/*
 * Turns a comma-separated directive text into an ordered list and decides from it whether an event
 * passes. Each piece between commas is trimmed and parsed into a target prefix and a minimum
 * level; the constructor then orders the list so that the lookup can stop at its first match. An
 * environment value that fails to parse is dropped whole for the default list.
 */
#include "logging/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "logging/log_fatal.hpp"
#include "basics/text.hpp"

namespace velmora::log {

namespace {

// Also the last index of the names in parse_level, so the two must change together.
constexpr int kOff = 5;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<int> parse_level(std::string_view s) {
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
    for (int i = 0; i <= kOff; ++i) {
        if (ascii_iequals(s, names[i])) return i;
    }
    return std::nullopt;
}

// Targets are module paths such as velmora::sync or a library's name.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

std::optional<Directive> parse_directive(std::string_view text) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        // A level name wins over a target of the same name: "warn" sets the level for every
        // target, while "warn=trace" addresses a target called warn.
        if (auto level = parse_level(text)) return Directive{"", *level};
        if (valid_target(text)) return Directive{std::string(text), 0};
        return std::nullopt;
    }
    std::string_view target = trim(text.substr(0, eq));
    auto level = parse_level(trim(text.substr(eq + 1)));
    // An empty target before the sign is refused, so "=info" makes the whole list invalid.
    if (!valid_target(target) || !level) return std::nullopt;
    return Directive{std::string(target), *level};
}

}  // namespace

LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // Longest target first; among equal targets the later directive wins,
    // so reverse first and sort stably.
    std::reverse(directives_.begin(), directives_.end());
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        // A plain text prefix, not a path segment: "velmora::sync" also decides for
        // "velmora::syncer". An empty target matches everything and, being shortest, is tried
        // last.
        if (target.substr(0, d.target.size()) == d.target) return static_cast<int>(level) >= d.min_level;
    }
    return false;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        size_t comma = text.find(',');
        std::string_view piece = trim(text.substr(0, comma));
        // Empty pieces are skipped, so "info,,warn" and a trailing comma are accepted.
        if (!piece.empty()) {
            auto d = parse_directive(piece);
            if (!d) return std::nullopt;
            directives.push_back(std::move(*d));
        }
        // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return LogFilter(std::move(directives));
}

LogFilter build_log_filter_from(const std::optional<std::string>& env_value, std::string_view default_directives) {
    if (env_value) {
        if (auto filter = parse_log_filter(*env_value)) return std::move(*filter);
    }
    auto fallback = parse_log_filter(default_directives);
    if (!fallback) fatal_error("default log filter must be valid");
    return std::move(*fallback);
}

LogFilter build_log_filter(std::string_view default_directives) {
    std::optional<std::string> env_value;
    if (const char* v = std::getenv("VELMORA_LOG_FILTER"); v != nullptr && is_valid_utf8(v)) env_value = v;
    return build_log_filter_from(env_value, default_directives);
}

}  // namespace velmora::log
