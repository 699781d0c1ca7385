#pragma once
// Structured logging: events with a level, a target and a message, written by
// one process-wide logger that a command installs (or not) at its start.
// Before a logger is installed every call is a cheap no-op. Installing one
// is in logging/log_setup.hpp.
//
//   log::info("velmora::reporter", "Flushed {} rows", n);
//   log::write(log::Level::Warn, "velmora::export_wandb::download",
//              "failed to remove partial download: " + e.display(), {log::field("path", p)});

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/log_event.hpp"

namespace velmora::log {

// True when an installed logger would write an event of this level and target.
bool enabled(Level level, std::string_view target);

// Writes one event (already formatted message) when enabled.
void write(Level level, std::string_view target, std::string_view message);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

namespace detail {
// Writes an event the caller has just found enabled, without filtering again.
void write_enabled(Level level, std::string_view target, std::string_view message);
}  // namespace detail

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (!enabled(level, target)) return;
    detail::write_enabled(level, target, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::Error, t, f, std::forward<A>(a)...); }

}  // namespace velmora::log
