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

#include "files/held_folder.hpp"

namespace velmora::testing {

inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
    // A parameterised test's name ends in "/N": one folder, not one inside
    // another that removing the test's folder would leave behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A file's bytes; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run folder named through a link (`dir/run`, to `dir/first`), held
// open, and the link then re-pointed to `dir/second`: what is reached from
// the folder held must land in `first`, and `second` must get nothing.
inline HeldFolder held_then_re_pointed(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    std::filesystem::create_directory_symlink(dir / "first", dir / "run");
    auto held = HeldFolder::open(dir / "run");
    EXPECT_TRUE(held);
    std::filesystem::remove(dir / "run");
    std::filesystem::create_directory_symlink(dir / "second", dir / "run");
    return held ? *held : HeldFolder();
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
