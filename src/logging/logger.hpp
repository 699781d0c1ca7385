#pragma once
// The process-wide logger: a filter in front of a list of layers, installed
// once. Layers come from whoever installs it (logging/log_setup.hpp for the
// line writers, the command for anything above logging such as error
// reporting), so logging itself depends on none of them.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "logging/log_event.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_format.hpp"

namespace velmora::log {

// Receives every event that passed the filter. Must not throw; called from
// any thread.
class LogLayer {
public:
    virtual ~LogLayer() = default;
    virtual void on_event(const LogEvent& event) = 0;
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

}  // namespace velmora::log
