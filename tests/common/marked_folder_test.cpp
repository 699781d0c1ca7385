// The folders velmora makes for itself carry a locked mark, and a clean-up
// removes only a folder whose mark says it is velmora's and that no live
// process holds: a folder of the user's given the same name is kept.
#include "files/marked_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class MarkedFolderTest : public testing::TestDirTest {};

void write_file(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

TEST_F(MarkedFolderTest, AMadeFolderIsPrivateMarkedAndLockedUntilRemoved) {
    auto parent = HeldFolder::open(dir_);
    ASSERT_TRUE(parent);
    auto made = make_marked_folder(*parent, "velmora-t-");
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(*made);
    const fs::path path = dir_ / (*made)->name;
    const fs::path mark = path / std::string(kFolderMarkName);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    write_file(path / "inside", "x");

    // Held by this process: no clean-up takes it.
    auto kept = remove_abandoned_marked_folder(*parent, (*made)->name);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::exists(path / "inside"));

    ASSERT_TRUE(remove_marked_folder(*parent, (*made)->name, (*made)->folder, (*made)->mark));
    EXPECT_FALSE(fs::exists(path));
}

// What stands at a job or socket folder's name after its process is gone,
// and whether a clean-up may remove it.
struct Leftover {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& mark)> shape;
    bool removed;
};

TEST_F(MarkedFolderTest, ACleanUpRemovesOnlyAnAbandonedFolderOfVelmoras) {
    const std::vector<Leftover> cases = {
        {"marked, its process gone", [](const fs::path&, const fs::path&) {}, true},
        {"no mark (the user's own folder, or an older velmora's)",
         [](const fs::path&, const fs::path& mark) { fs::remove(mark); }, false},
        {"a mode other than 0700 (group write)",
         [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0770); }, false},
        {"a mode other than 0700 (read for others)",
         [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0701); }, false},
        {"the mark a second link of the user's file",
         [](const fs::path& folder, const fs::path& mark) {
             fs::create_hard_link(mark, folder.parent_path() / "kept-results");
         },
         false},
        {"the mark a link",
         [](const fs::path& folder, const fs::path& mark) {
             fs::remove(mark);
             write_file(folder.parent_path() / "target", "t");
             fs::create_symlink(folder.parent_path() / "target", mark);
         },
         false},
        {"the mark a folder",
         [](const fs::path&, const fs::path& mark) {
             fs::remove(mark);
             fs::create_directory(mark);
         },
         false},
    };
    auto parent = HeldFolder::open(dir_);
    ASSERT_TRUE(parent);
    for (const Leftover& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / "velmora-job-left01";
        {
            auto made = make_marked_folder(*parent, "velmora-job-");
            ASSERT_TRUE(made && *made);
            fs::rename(dir_ / (*made)->name, folder);
            write_file(folder / "results.csv", "the user's only copy\n");
        }  // its process gone: the mark's lock let go
        c.shape(folder, folder / std::string(kFolderMarkName));
        auto removed = remove_abandoned_marked_folder(*parent, folder.filename());
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_EQ(*removed, c.removed);
        EXPECT_EQ(fs::exists(folder / "results.csv"), !c.removed);
        ::chmod(folder.c_str(), 0700);
        fs::remove_all(folder);
        fs::remove(dir_ / "kept-results");
        fs::remove(dir_ / "target");
    }
}

TEST_F(MarkedFolderTest, AMarkLockedByAnotherProcessKeepsItsFolder) {
    auto parent = HeldFolder::open(dir_);
    ASSERT_TRUE(parent);
    fs::path name;
    {
        auto made = make_marked_folder(*parent, "velmora-job-");
        ASSERT_TRUE(made && *made);
        name = (*made)->name;
    }
    // Another process's hold on the mark (an open file description of its
    // own conflicts as another process's would).
    const int held = ::open((dir_ / name / std::string(kFolderMarkName)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto kept = remove_abandoned_marked_folder(*parent, name);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::exists(dir_ / name));
    ::close(held);
    auto removed = remove_abandoned_marked_folder(*parent, name);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(dir_ / name));
}

}  // namespace
}  // namespace velmora
