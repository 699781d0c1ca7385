#pragma once
// Shared set-up of the import-job tests: the fake control plane and fake
// Axiom as child processes (one of each per test program), a client of the
// control plane with a ManualClock, and the captured log lines of the job.

#include <utility>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>

#include "async/clock.hpp"
#include "json/json_write.hpp"
#include "logging/log_setup.hpp"
#include "support/log_capture.hpp"
#include "common/run_coro.hpp"
#include "import_job/client.hpp"
#include "support/fake_process.hpp"

namespace velmora::testing {

// A ManualClock that runs a hook on every wait, before it returns (the
// control plane's retry waits, the heartbeat's interval).
class HookClock final : public Clock {
public:
    std::function<void(duration)> hook;
    time_point now() const override { return inner_.now(); }
    boost::asio::awaitable<bool> sleep(duration d, const CancelToken* cancel) override {
        if (hook) hook(d);
        co_return co_await inner_.sleep(d, cancel);
    }
    std::vector<duration> sleeps() const { return inner_.sleeps(); }

private:
    ManualClock inner_;
};

inline constexpr const char* kExecutorKey = "executor-secret-key";
inline constexpr const char* kWandbKey = "wandb-secret-key";
inline constexpr const char* kAxiomToken = "axiom-secret-token";

// Log lines of the job ("WARN message" plus " name=value" per field), from every target.
struct JobLogCapture {
    static CapturedLog& instance() { return CapturedLog::install({{"", 1}}, true); }
};

// tests/fakes/fake_control_plane.py, driven over its control endpoints.
class FakeControlPlaneProcess {
public:
    FakeControlPlaneProcess() : proc_("fake_control_plane.py", {"--key", kExecutorKey}) {}

    const std::string& url() const { return proc_.url(); }
    void reset() { post("/_fake/reset", Json::object()); }
    // A job whose claim reply is built from `fields` (see the fake's doc).
    void add_job(const std::string& job_id, Json fields = Json::object()) {
        fields["job_id"] = job_id;
        post("/_fake/job", fields);
    }
    void claim_reply(const std::string& job_id, Json claim) { post("/_fake/job", {{"job_id", job_id}, {"claim", claim}}); }
    void script(const std::string& endpoint, Json steps) {
        post("/_fake/script", {{"endpoint", endpoint}, {"steps", std::move(steps)}});
    }
    void cancel_on_heartbeat(const std::string& job_id, int n) {
        post("/_fake/heartbeat", {{"job_id", job_id}, {"cancel_on", n}});
    }
    void decide(const std::string& project, const std::string& run, Json decision, const std::string& external_id) {
        post("/_fake/decide", {{"sourceProject", project}, {"sourceRunName", run}, {"decision", decision},
                               {"externalId", external_id}});
    }
    Json requests() { return Json::parse(proc_.control("GET", "/_fake/requests", "")); }
    std::vector<Json> requests_to(const std::string& endpoint) {
        std::vector<Json> out;
        for (auto& r : requests())
            if (r["endpoint"] == endpoint) out.push_back(r);
        return out;
    }
    Json state() { return Json::parse(proc_.control("GET", "/_fake/state", "")); }

    // A client of job `job_id` on `clock`.
    ControlPlaneClient client_for(const std::string& job_id, std::shared_ptr<Clock> clock) {
        auto c = build_control_plane_client(url(), job_id, kExecutorKey);
        EXPECT_TRUE(c.ok());
        c->clock = std::move(clock);
        return std::move(*c);
    }

    static std::optional<std::string> header(const Json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
        return std::nullopt;
    }

private:
    Json post(const std::string& path, const Json& body) {
        return Json::parse(proc_.control("POST", path, json_compact(body)));
    }
    FakeProcess proc_;
};

inline FakeControlPlaneProcess& control_plane() {
    static FakeControlPlaneProcess f;
    return f;
}

// A test with a fresh fake control plane holding the claimed job "job-1",
// a client of it on a ManualClock, and a clean log.
class ControlPlaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        JobLogCapture::instance().clear();
        control_plane().reset();
        control_plane().add_job("job-1", {{"wandb_api_key", kWandbKey}});
        clock_ = std::make_shared<ManualClock>();
        client_ = control_plane().client_for("job-1", clock_);
        claim_ok();
    }

    // Claims "job-1" so that the other actions are accepted.
    void claim_ok() {
        auto r = run_coro(call_import_job_action<ClaimResponse>(client_, "claim", Json::object(), false,
                                                                &decode_claim_response));
        ASSERT_TRUE(r.ok()) << r.error().display();
    }

    std::vector<std::string> logs() { return JobLogCapture::instance().lines(); }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& l : logs())
            if (l.rfind("WARN ", 0) == 0) out.push_back(l.substr(5));
        return out;
    }
    // Nothing the job logged, and no violation the fake saw.
    void TearDown() override {
        for (const auto& l : logs()) {
            EXPECT_EQ(l.find(kWandbKey), std::string::npos) << l;
            EXPECT_EQ(l.find(kExecutorKey), std::string::npos) << l;
        }
        EXPECT_EQ(control_plane().state()["violations"], Json::array());
    }

    std::shared_ptr<ManualClock> clock_;
    ControlPlaneClient client_;
};

}  // namespace velmora::testing
