#pragma once
// Captures the log lines of the velmora::cloud target in tests. The logger
// is process-wide and installed once, on first use.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_setup.hpp"

namespace velmora::testing {

class LogCapture : public log::LogLayer {
public:
    static LogCapture& instance() {
        static LogCapture* capture = [] {
            auto layer = std::make_shared<LogCapture>();
            auto logger = std::make_unique<log::Logger>();
            logger->filter = log::LogFilter({{"velmora::cloud", 0}});
            logger->layers.push_back(layer);
            log::install_logger(std::move(logger), "test logger installed twice");
            return layer.get();
        }();
        return *capture;
    }

    void on_event(const log::LogEvent& e) override {
        std::lock_guard lock(mu_);
        lines_.push_back(std::string(log::level_name(e.level)) + " " + std::string(e.message));
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace velmora::testing
