#pragma once
// A scratch run directory (with its logs and files folders) per test.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace velmora::testing {

class RunDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-rd-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "logs");
        std::filesystem::create_directories(dir_ / "files");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string read(const std::filesystem::path& rel) const {
        std::ifstream in(dir_ / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::filesystem::path& rel, const std::string& text) const {
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }
    bool exists(const std::filesystem::path& rel) const { return std::filesystem::exists(dir_ / rel); }

    std::filesystem::path dir_;
};

}  // namespace velmora::testing
