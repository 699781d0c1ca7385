#pragma once
// Runs one of the Python fakes of tests/fakes as a child process for C++
// tests and talks to its control endpoint (/_fake/...) with blocking
// requests. The process writes its port to a file once it listens; it is
// stopped (SIGTERM, then SIGKILL) when the object goes.

#include <utility>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/time_factor.hpp"
#include "async/sleep.hpp"

extern char** environ;

namespace velmora::testing {

class FakeProcess {
public:
    // `script` is a file name under tests/fakes; `args` follow --port-file F.
    FakeProcess(const std::string& script, std::vector<std::string> args) {
        dir_ = std::filesystem::temp_directory_path() /
               ("fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        const std::string port_file = (dir_ / "port").string();
        const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/" + script;
        std::vector<std::string> argv_s = {"/usr/bin/python3", path, "--port-file", port_file};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + script);
        const Deadline limit(std::chrono::seconds(15));
        while (!std::filesystem::exists(port_file)) {
            if (limit.passed()) throw std::runtime_error(script + " did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(port_file);
        announced_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Most fakes announce one port; a fake of several servers announces
        // more (read them through announced()).
        port_ = std::atoi(announced_.c_str());
        url_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    ~FakeProcess() {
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

    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // What the fake wrote to its port file.
    const std::string& announced() const { return announced_; }

    // A blocking request to the fake; throws on transport failure.
    std::string control(const std::string& method, const std::string& path, const std::string& body) {
        return control_request(url_ + path, method, body);
    }

    static std::string control_request(const std::string& full, const std::string& method, const std::string& body) {
        CURL* c = curl_easy_init();
        std::string out;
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
    std::string announced_;
};

}  // namespace velmora::testing
