#pragma once
// Runs tests/fakes/fake_ingest.py as a child process for C++ tests and
// talks to its control endpoint (/_fake/...) with blocking requests.
//
//   FakeIngestProcess fake;                 // started, port known
//   fake.script("/ingest/batch", R"([503, 503, 200])");
//   ... point the code under test at fake.url() ...
//   Json reqs = fake.requests();            // every request recorded
//
// The process is stopped (SIGTERM, then SIGKILL) when the object goes.

#include <utility>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json_write.hpp"

extern char** environ;

namespace velmora::testing {

class FakeIngestProcess {
public:
    FakeIngestProcess() {
        dir_ = std::filesystem::temp_directory_path() /
               ("fake-ingest-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        std::string port_file = (dir_ / "port").string();
        std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/fake_ingest.py";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port-file", port_file.c_str(),
                              "--control", nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start fake_ingest.py");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(port_file)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake_ingest.py did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(port_file);
        in >> port_;
        url_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    ~FakeIngestProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    FakeIngestProcess(const FakeIngestProcess&) = delete;
    FakeIngestProcess& operator=(const FakeIngestProcess&) = delete;

    const std::string& url() const { return url_; }
    int port() const { return port_; }

    // Queues reply steps: `steps_json` is a JSON array of statuses or step objects.
    void script(const std::string& endpoint, const std::string& steps_json) {
        Json body;
        body["endpoint"] = endpoint;
        body["steps"] = Json::parse(steps_json);
        control("POST", "/_fake/script", json_compact(body));
    }
    void add_run(const std::string& run_id, const std::string& storage_key, unsigned generation = 1) {
        Json body;
        body["run_id"] = run_id;
        body["storage_key"] = storage_key;
        body["generation"] = generation;
        control("POST", "/_fake/run", json_compact(body));
    }
    void set_valid_keys(const std::string& keys_json) {
        control("POST", "/_fake/keys", R"({"valid":)" + keys_json + "}");
    }
    void reset() { control("POST", "/_fake/reset", "{}"); }
    Json requests() { return Json::parse(control("GET", "/_fake/requests", "")); }
    Json state() { return Json::parse(control("GET", "/_fake/state", "")); }
    std::string upload(const std::string& key) {
        char* esc = curl_easy_escape(nullptr, key.c_str(), static_cast<int>(key.size()));
        std::string q = esc;
        curl_free(esc);
        return control("GET", "/_fake/upload?key=" + q, "");
    }

    // A blocking request to the fake; throws on transport failure.
    std::string control(const std::string& method, const std::string& path, const std::string& body) {
        CURL* c = curl_easy_init();
        std::string out, full = url_ + path;
        curl_easy_setopt(c, CURLOPT_URL, full.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        if (rc != CURLE_OK) throw std::runtime_error("fake control request failed");
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
    pid_t pid_ = 0;
    int port_ = 0;
    std::string url_;
};

}  // namespace velmora::testing
