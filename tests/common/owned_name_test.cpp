// A name that stands for the user's own file is opened once as it stands and
// judged there: a link of the user's or root's is followed from its text,
// another user's link (or, for every kind, their thing) is refused, and what
// is opened afterwards is the very file judged, never what stands at the
// name by then.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files/held_folder.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using OwnedNameTest = velmora::testing::TestDirTest;

// Builds small folder trees below dir_, opens one as a HeldFolder, and asks owned() to judge names
// in it under a Whose rule. A judgement gives either an error or a handle that tells where the
// name led and can open it later. The order of steps carries the meaning: owners are changed
// before the judging, while names are swapped after it, so that the later open has something to
// catch. The last test leaves owned() aside and covers the step from a held folder to its parent.
constexpr uid_t kOther = 4102;

TEST_F(OwnedNameTest, LinksOfTheUsersOwnAreFollowedFromTheirText) {
    fs::create_directories(dir_ / "team");
    fs::create_directories(dir_ / "dotfiles");
    std::ofstream(dir_ / "dotfiles" / "config.toml") << "mine";
    // A relative target counts from the folder holding the link, so team/relative leads to
    // dotfiles/config.toml.
    fs::create_symlink("../dotfiles/config.toml", dir_ / "team" / "relative");
    fs::create_symlink(dir_ / "team" / "relative", dir_ / "team" / "chain");
    // The target is missing but its folder is there, so the judgement succeeds with exists() false
    // and still names dotfiles and new.toml.
    fs::create_symlink(dir_ / "dotfiles" / "new.toml", dir_ / "team" / "to-new");
    // Here the folder of the target is missing too, which leaves nothing to hold, and owned()
    // fails with ENOENT.
    fs::create_symlink(dir_ / "gone" / "x", dir_ / "team" / "to-gone-folder");
    auto team = HeldFolder::open(dir_ / "team");
    ASSERT_TRUE(team.ok());
    struct Case {
        const char* name;
        bool exists;
        const char* folder;  // the folder that holds what it leads to
        const char* reached;
    };
    for (const Case& c : {Case{"relative", true, "dotfiles", "config.toml"},
                          Case{"chain", true, "dotfiles", "config.toml"},
                          Case{"to-new", false, "dotfiles", "new.toml"},
                          Case{"plain", false, "team", "plain"}}) {
        auto at = team->owned(c.name, Whose::Everything);
        ASSERT_TRUE(at.ok()) << c.name << ": " << at.error().display();
        EXPECT_EQ(at->exists(), c.exists) << c.name;
        EXPECT_EQ(at->name(), fs::path(c.reached)) << c.name;
        EXPECT_EQ(at->folder().path().filename(), fs::path(c.folder)) << c.name;
        // shown() keeps the name as it was asked for, even where folder() and name() have moved on
        // to the target.
        EXPECT_EQ(at->shown(), dir_ / "team" / c.name) << c.name;
    }
    auto gone = team->owned("to-gone-folder", Whose::Everything);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().os_code(), ENOENT);
}

TEST_F(OwnedNameTest, AnotherUsersThingIsRefusedByTheRuleAsked) {
    // Giving a file to another uid takes privilege, so without root the lchown below would fail
    // the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give things to another user";
    fs::create_directories(dir_ / "team");
    std::ofstream(dir_ / "mine") << "mine";
    // The target stays with the user running the test, so a refusal of this name can come from the
    // owner of the link alone.
    fs::create_symlink(dir_ / "mine", dir_ / "team" / "their-link");
    std::ofstream(dir_ / "team" / "their-file") << "theirs";
    ASSERT_EQ(::mkfifo((dir_ / "team" / "their-fifo").c_str(), 0666), 0);
    fs::create_directories(dir_ / "team" / "their-folder");
    // lchown changes the link itself; chown would follow their-link and give away "mine" instead.
    for (const char* name : {"their-link", "their-file", "their-fifo", "their-folder"})
        ASSERT_EQ(::lchown((dir_ / "team" / name).c_str(), kOther, kOther), 0);
    auto team = HeldFolder::open(dir_ / "team");
    ASSERT_TRUE(team.ok());
    struct Case {
        const char* name;
        Whose whose;
        bool refused;
    };
    // Everything refuses a plain file or folder of another user, while LinksAndDevices lets those
    // two pass and still refuses the link and the FIFO.
    for (const Case& c : {Case{"their-link", Whose::Everything, true}, Case{"their-link", Whose::LinksAndDevices, true},
                          Case{"their-fifo", Whose::LinksAndDevices, true}, Case{"their-file", Whose::Everything, true},
                          Case{"their-folder", Whose::Everything, true},
                          Case{"their-file", Whose::LinksAndDevices, false},
                          Case{"their-folder", Whose::LinksAndDevices, false}}) {
        auto at = team->owned(c.name, c.whose);
        EXPECT_EQ(!at.ok(), c.refused) << c.name;
        if (!at.ok()) {
            EXPECT_TRUE(at.error().is_another_users()) << c.name;
            // The uid in this text is kOther written out, so the two must change together.
            EXPECT_EQ(at.error().display(),
                      (dir_ / "team" / c.name).string() + ": owned by another user (uid 4102)");
        }
    }
    EXPECT_EQ(velmora::testing::file_text(dir_ / "mine"), "mine");
}

TEST_F(OwnedNameTest, WhatIsOpenedIsTheFileJudgedOrNothing) {
    fs::create_directories(dir_ / "team" / "runs");
    std::ofstream(dir_ / "team" / "out") << "judged";
    auto team = HeldFolder::open(dir_ / "team");
    ASSERT_TRUE(team.ok());
    auto file = team->owned("out", Whose::LinksAndDevices);
    auto folder = team->owned("runs", Whose::Everything);
    ASSERT_TRUE(file.ok() && folder.ok());
    // Both names are swapped for others once judged.
    fs::rename(dir_ / "team" / "out", dir_ / "team" / "judged");
    // The judged file lives on under its new name, so this one is sure to be a different inode.
    std::ofstream(dir_ / "team" / "out") << "swapped in";
    fs::rename(dir_ / "team" / "runs", dir_ / "team" / "runs-judged");
    // The subfolder marks the replacement: the judged folder is empty, so an empty listing below
    // proves which one was opened.
    fs::create_directories(dir_ / "team" / "runs" / "planted");
    auto opened = file->open(O_RDONLY);
    ASSERT_FALSE(opened.ok());
    // The file handle reports a changed name as ESTALE, whereas the folder handle still opens the
    // folder it judged.
    EXPECT_EQ(opened.error().os_code(), ESTALE);
    auto held = folder->open_folder();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held->list(), std::vector<std::string>{});
    EXPECT_EQ(held->path(), dir_ / "team" / "runs");
}

TEST_F(OwnedNameTest, ThePassageUpStopsAtTheTop) {
    fs::create_directories(dir_ / "a" / "b");
    const fs::path before = fs::current_path();
    fs::current_path(dir_ / "a" / "b");
    auto here = HeldFolder::working_folder(dir_ / "a" / "b");
    // The working folder belongs to the whole process, so it is put back before an assertion can
    // leave the test early.
    fs::current_path(before);
    ASSERT_TRUE(here.ok());
    auto up = here->above(dir_ / "a");
    ASSERT_TRUE(up.ok());
    EXPECT_FALSE(up->is(*here));
    EXPECT_TRUE(up->is(*HeldFolder::open(dir_ / "a")));
    auto top = HeldFolder::open("/");
    // The root is its own parent, so going up from it gives the same folder.
    EXPECT_TRUE(top->above("/")->is(*top));
}

}  // namespace
}  // namespace velmora
