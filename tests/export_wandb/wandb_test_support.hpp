/*
 * Drives a Python fake server in a child process through blocking control requests, and gives each
 * test a new client whose waits and log lines it can inspect. The process is shared by all the
 * tests, so its state carries over until it is reset: SetUp resets the server and clears the log
 * before it builds the client. Control requests go to the API port, whichever of the three servers
 * they concern. TearDown reads the captured log once more, so lines a test clears itself escape
 * that last check.
 */
#pragma once
// Shared set-up of the W&B client tests: one fake W&B process (three ports)
// for the whole test program, a client pointed at it with a ManualClock,
// and the captured log lines (with their fields) of the client.

#include <utility>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/clock.hpp"
#include "json/json_write.hpp"
#include "logging/log_setup.hpp"
#include "support/fake_process.hpp"
#include "support/log_capture.hpp"
#include "common/run_coro.hpp"
#include "export_wandb/client.hpp"


namespace velmora::testing {

// tests/fakes/fake_wandb.py as a child process, driven over its control
// endpoints with blocking requests.
class FakeWandbProcess {
public:
    FakeWandbProcess() : proc_("fake_wandb.py", {"--key", "wandb-secret-key"}) {
        // Three servers: the API (with the control endpoints), storage and a foreign host.
        Json ports = Json::parse(proc_.announced());
        url_ = "http://127.0.0.1:" + std::to_string(ports["api"].get<int>());
        storage_url_ = "http://127.0.0.1:" + std::to_string(ports["storage"].get<int>());
        foreign_url_ = "http://127.0.0.1:" + std::to_string(ports["foreign"].get<int>());
    }

    const std::string& url() const { return url_; }
    const std::string& storage_url() const { return storage_url_; }
    const std::string& foreign_url() const { return foreign_url_; }

    void reset() { post("/_fake/reset", Json::object()); }
    void add_runs(const std::string& e, const std::string& p, int count) {
        post("/_fake/runs", {{"entity", e}, {"project", p}, {"count", count}});
    }
    void add_run(const std::string& e, const std::string& p, Json node) {
        post("/_fake/run", {{"entity", e}, {"project", p}, {"node", std::move(node)}});
    }
    // Returns the object key of the file.
    std::string add_file(const std::string& run, const std::string& name, const std::string& data,
                         const std::string& url = "api", bool direct = true) {
        // Entity and project are fixed at E and P here and in set_history, so a test must ask its
        // client for that project to see the file.
        Json r = post("/_fake/file", {{"entity", "E"}, {"project", "P"}, {"run", run}, {"name", name},
                                      {"data", data}, {"url", url}, {"direct", direct}});
        return r["key"];
    }
    std::vector<std::string> set_history(const std::string& run, const std::vector<std::string>& segments) {
        Json r = post("/_fake/history", {{"entity", "E"}, {"project", "P"}, {"run", run}, {"segments", segments}});
        return r["keys"].get<std::vector<std::string>>();
    }
    void script(const std::string& endpoint, const std::string& steps_json) {
        // The steps are parsed here, so a typing mistake in a script throws in the test that wrote
        // it.
        post("/_fake/script", {{"endpoint", endpoint}, {"steps", Json::parse(steps_json)}});
    }
    void expire(const std::string& key, bool always = false) {
        post("/_fake/expire", {{"key", key}, {"always", always}});
    }
    void stale(const std::string& key, int count) { post("/_fake/stale", {{"key", key}, {"count", count}}); }
    std::string presign(const std::string& key) {
        // The key travels in a query string, where a character such as & would end it early, hence
        // the escaping.
        return Json::parse(control("GET", "/_fake/presign?key=" + escape(key), ""))["url"];
    }
    Json requests() { return Json::parse(control("GET", "/_fake/requests", "")); }
    // Requests of one server ("api", "storage", "foreign").
    std::vector<Json> requests_of(const std::string& server) {
        std::vector<Json> out;
        for (auto& r : requests())
            if (r["server"] == server) out.push_back(r);
        return out;
    }

    static std::optional<std::string> header(const Json& request, const std::string& name) {
        // Each header is a [name, value] pair. Names are compared without regard to case, as HTTP
        // does, and the first match wins.
        for (const auto& h : request["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
        return std::nullopt;
    }

    std::string control(const std::string& method, const std::string& path, const std::string& body) {
        return FakeProcess::control_request(url_ + path, method, body);
    }

private:
    // The reply is parsed even when the caller drops it, so each control endpoint has to answer
    // with JSON.
    Json post(const std::string& path, const Json& body) { return Json::parse(control("POST", path, json_compact(body))); }
    static std::string escape(const std::string& s) {
        char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
        std::string out = e;
        // curl allocated the escaped text, so it is copied into a string first and then given back
        // with curl_free.
        curl_free(e);
        return out;
    }

    FakeProcess proc_;
    std::string url_, storage_url_, foreign_url_;
};

// Log lines of the client: "WARN message" plus " name=value" per field.
struct WandbLogCapture {
    static CapturedLog& instance() { return CapturedLog::install({{"velmora::export_wandb", 0}}, true); }
};

// Must stay equal to the key handed to the fake process above.
inline constexpr const char* kTestKey = "wandb-secret-key";

class WandbTest : public ::testing::Test {
protected:
    static FakeWandbProcess& fake() {
        // Started by the first test that asks for it and kept until the program ends.
        static FakeWandbProcess f;
        return f;
    }

    // A derived fixture with its own SetUp must call this one first.
    void SetUp() override {
        fake().reset();
        WandbLogCapture::instance().clear();
        clock_ = std::make_shared<ManualClock>();
        client_ = new_wandb_client(fake().url(), kTestKey);
        // With this clock in place, sleeps() shows the waits of the client.
        client_.clock = clock_;
    }

    // Nothing the client logged names the key or a URL's signature.
    void TearDown() override {
        for (const auto& l : logs()) {
            EXPECT_EQ(l.find(kTestKey), std::string::npos) << l;
            EXPECT_EQ(l.find("X-Amz-Signature"), std::string::npos) << l;
        }
    }

    std::vector<std::string> logs() { return WandbLogCapture::instance().lines(); }
    std::vector<Clock::duration> sleeps() { return clock_->sleeps(); }

    std::shared_ptr<ManualClock> clock_;
    WandbClient client_;
};

}  // namespace velmora::testing
