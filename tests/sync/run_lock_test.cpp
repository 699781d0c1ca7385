#include "sync/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(RunDirLock, SecondHolderIsRefusedUntilRelease) {
    auto path = fs::temp_directory_path() / ("velmora-lock-" + std::to_string(::getpid()));
    fs::create_directories(path / "gone");
    auto dir = HeldFolder::open(path);
    ASSERT_TRUE(dir);
    {
        auto first = RunDirLock::try_acquire(*dir);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first->has_value());
        // flock conflicts between open file descriptions, also in one process.
        auto second = RunDirLock::try_acquire(*dir);
        ASSERT_TRUE(second.ok());
        EXPECT_FALSE(second->has_value());
    }
    auto again = RunDirLock::try_acquire(*dir);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value());

    // A folder removed since it was opened can hold no lock file.
    auto gone = HeldFolder::open(path / "gone");
    ASSERT_TRUE(gone);
    fs::remove(path / "gone");
    auto missing = RunDirLock::try_acquire(*gone);
    EXPECT_FALSE(missing.ok());
    fs::remove_all(path);
}

}  // namespace
}  // namespace velmora
