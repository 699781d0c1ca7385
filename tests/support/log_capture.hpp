#pragma once
// Captures log lines in tests: "LEVEL message", plus " name=value" per field
// when asked. The logger is process-wide and installed once, by the first
// call, with that call's filter: a test binary captures one way.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/log_setup.hpp"

namespace velmora::testing {

class CapturedLog : public log::LogLayer {
public:
    explicit CapturedLog(bool with_fields) : with_fields_(with_fields) {}

    static CapturedLog& install(std::vector<log::Directive> directives, bool with_fields) {
        static CapturedLog* capture = [&] {
            auto layer = std::make_shared<CapturedLog>(with_fields);
            auto logger = std::make_unique<log::Logger>();
            logger->filter = log::LogFilter(std::move(directives));
            logger->layers.push_back(layer);
            log::install_logger(std::move(logger), "test logger installed twice");
            return layer.get();
        }();
        return *capture;
    }

    void on_event(const log::LogEvent& e) override {
        std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.message);
        if (with_fields_)
            for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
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
    const bool with_fields_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace velmora::testing
