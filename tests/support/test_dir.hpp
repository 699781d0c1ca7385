#pragma once
// An empty folder of a test's own, named after the test and the process so
// that test binaries run in parallel never share one.

#include <unistd.h>

#include <filesystem>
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

}  // namespace velmora::testing
