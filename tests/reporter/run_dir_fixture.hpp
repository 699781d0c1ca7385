#pragma once
// A scratch run directory (with its logs and files folders) per test.

#include <filesystem>
#include <fstream>
#include <string>

#include "files/held_folder.hpp"
#include "support/test_dir.hpp"

namespace velmora::testing {

class RunDirTest : public TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "logs");
        std::filesystem::create_directories(dir_ / "files");
    }

    std::string read(const std::filesystem::path& rel) const { return file_text(dir_ / rel); }
    void write(const std::filesystem::path& rel, const std::string& text) const {
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }
    bool exists(const std::filesystem::path& rel) const { return std::filesystem::exists(dir_ / rel); }
    // The run folder held open, as the reporter holds it.
    HeldFolder run_dir() const {
        auto held = HeldFolder::open(dir_);
        EXPECT_TRUE(held) << held.error().display();
        return held ? *held : HeldFolder();
    }
};

}  // namespace velmora::testing
