#pragma once
// A sandbox for configuration tests: a fresh temporary HOME and working
// directory, no VELMORA_* variables, and everything restored afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::testing {

class ConfigEnv : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        work_ = root_ / "work";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(work_);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
        for (const char* name : kManaged) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
        set("HOME", home_.string());
    }

    void TearDown() override {
        std::filesystem::current_path(old_cwd_);
        for (const char* name : kManaged) {
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void unset(const char* name) { ::unsetenv(name); }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The per-user file that login writes and the last discovery candidate.
    std::filesystem::path user_config() const { return home_ / ".velmora" / "config.toml"; }

    std::filesystem::path root_, home_, work_, old_cwd_;

private:
    static constexpr const char* kManaged[] = {
        "HOME", "TMPDIR", "XDG_RUNTIME_DIR", "VELMORA_CONFIG", "VELMORA_HOST", "VELMORA_API_KEY", "VELMORA_MODE",
        "VELMORA_METRICS_URL", "VELMORA_ASSETS_URL", "VELMORA_METADATA_URL",
        "VELMORA_REPORTER_FLUSH_INTERVAL_SECS", "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS",
        "VELMORA_REPORTER_MAX_BATCH_ROWS", "VELMORA_REPORTER_MAX_BATCH_BYTES",
        "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS", "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES"};
    std::map<std::string, std::string> saved_;
};

}  // namespace velmora::testing
