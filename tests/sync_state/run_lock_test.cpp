#include "sync_state/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::fresh_test_dir;

// One holder at a time, whoever holds it (a sync or a reporter): flock
// conflicts between open file descriptions, also in one process; the lock
// goes with its holder.
TEST(RunLock, OneHolderAtATime) {
    fs::path path = fresh_test_dir("velmora-lock");
    auto dir = HeldFolder::open(path);
    ASSERT_TRUE(dir);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto first = try_lock_run(*dir);
        ASSERT_TRUE(first.ok() && first->has_value());
        auto second = try_lock_run(*dir);
        ASSERT_TRUE(second.ok());
        EXPECT_FALSE(second->has_value());
    }
    EXPECT_TRUE(fs::is_regular_file(path / kSyncLockFileName));

    // A folder removed since it was opened can hold no lock file.
    fs::create_directories(path / "gone");
    auto gone = HeldFolder::open(path / "gone");
    ASSERT_TRUE(gone);
    fs::remove(path / "gone");
    auto missing = try_lock_run(*gone);
    EXPECT_FALSE(missing.ok());
    fs::remove_all(path);
}

}  // namespace
}  // namespace velmora
