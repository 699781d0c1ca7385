#include "sync_state/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::fresh_test_dir;

// Whether a second holder gets the run while the first has it: a sync
// excludes everyone, reporters only a sync. flock conflicts between open
// file descriptions, also in one process.
TEST(RunLock, EachHolderExcludesWhomItMust) {
    struct Case {
        RunLockHolder first, second;
        bool second_gets_it;
    };
    const Case cases[] = {
        {RunLockHolder::Sync, RunLockHolder::Sync, false},
        {RunLockHolder::Sync, RunLockHolder::Reporter, false},
        {RunLockHolder::Reporter, RunLockHolder::Sync, false},
        {RunLockHolder::Reporter, RunLockHolder::Reporter, true},
    };
    fs::path path = fresh_test_dir("velmora-lock");
    auto dir = HeldFolder::open(path);
    ASSERT_TRUE(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.first) << " then " << int(c.second));
        {
            auto first = try_lock_run(*dir, c.first);
            ASSERT_TRUE(first.ok() && first->has_value());
            auto second = try_lock_run(*dir, c.second);
            ASSERT_TRUE(second.ok());
            EXPECT_EQ(second->has_value(), c.second_gets_it);
        }
        // Let go with its holder.
        auto again = try_lock_run(*dir, RunLockHolder::Sync);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again->has_value());
    }
    EXPECT_TRUE(fs::is_regular_file(path / kSyncLockFileName));

    // A folder removed since it was opened can hold no lock file.
    fs::create_directories(path / "gone");
    auto gone = HeldFolder::open(path / "gone");
    ASSERT_TRUE(gone);
    fs::remove(path / "gone");
    auto missing = try_lock_run(*gone, RunLockHolder::Reporter);
    EXPECT_FALSE(missing.ok());
    fs::remove_all(path);
}

}  // namespace
}  // namespace velmora
