#pragma once
// Shared set-up of the ingest client tests: one fake service process for
// the whole test program, a client pointed at it with a ManualClock, and
// the captured log lines.

#include <utility>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud/fake_ingest_process.hpp"
#include "cloud/ingest_client.hpp"
#include "cloud/log_capture.hpp"
#include "async/clock.hpp"
#include "common/run_coro.hpp"

namespace velmora::testing {

class IngestTest : public ::testing::Test {
protected:
    static FakeIngestProcess& fake() {
        static FakeIngestProcess f;  // stopped when the test program exits
        return f;
    }

    void SetUp() override {
        fake().reset();
        LogCapture::instance().clear();
        clock_ = std::make_shared<ManualClock>();
        client_ = new_ingest_client(fake().url(), "key-1");
        client_.clock = clock_;
    }

    std::vector<std::string> logs() { return LogCapture::instance().lines(); }
    std::vector<Clock::duration> sleeps() { return clock_->sleeps(); }

    std::shared_ptr<ManualClock> clock_;
    IngestClient client_;
};

}  // namespace velmora::testing
