#pragma once
// An empty folder of a test's own, named after the test and the process so
// that test binaries run in parallel never share one; a fixture that makes
// one for each test and removes it afterwards; and reading a file whole.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::testing {

inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A file's bytes; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `dir_`: a fresh folder for each test, named after its suite, removed
// after the test.
class TestDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        std::replace(suite.begin(), suite.end(), '/', '-');  // instantiated suites
        dir_ = fresh_test_dir("velmora-" + suite);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

}  // namespace velmora::testing
