#include "logging/logger.hpp"

#include <atomic>
#include <chrono>

#include "logging/log.hpp"
#include "logging/log_fatal.hpp"

namespace velmora::log {

namespace {

// Set once and never freed: the logger lives until the process ends, and
// events from any thread may read it at any time.
std::atomic<const Logger*> installed{nullptr};

}  // namespace

void Logger::dispatch(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) const {
    // Written as given: a service's text in a message or a field had the
    // credentials it may quote taken out where it came in, and the names of
    // the user's runs and metrics are shown as they are.
    const LogEvent event{std::chrono::system_clock::now(), level, target, message, fields};
    for (const auto& layer : layers) layer->on_event(event);
}

void install_logger(std::unique_ptr<Logger> logger, std::string_view failure_message) {
    const Logger* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
        fatal_error(failure_message);
    }
    logger.release();
}

bool enabled(Level level, std::string_view target) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    if (logger != nullptr && logger->enabled(level, target)) logger->dispatch(level, target, message);
}

void detail::write_enabled(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    if (logger != nullptr) logger->dispatch(level, target, message);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    if (logger != nullptr && logger->enabled(level, target)) {
        logger->dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
    }
}

}  // namespace velmora::log
