#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/atomic_file.hpp"
#include "support/killed_writer.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Every file is written below a held folder, as the program writes them.
class AtomicFileTest : public testing::TestDirTest {
protected:
    HeldFolder folder() const {
        auto held = HeldFolder::open(dir_);
        EXPECT_TRUE(held) << dir_;
        return held ? *held : HeldFolder();
    }
};

// A new file and a replaced one both end with exactly the new content and
// no temporary sibling (the old content is gone, not left behind).
TEST_F(AtomicFileTest, WritesOrReplacesWholeAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "state.json";
    for (const std::string text : {"first", "second, longer than the first", "3"}) {
        ASSERT_TRUE(write_file_atomically(folder(), path.filename(), text).ok());
        EXPECT_EQ(testing::file_text(path), text);
        EXPECT_FALSE(fs::exists(atomic_temp_path(path)));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(AtomicFileTest, PartsWrittenWithoutACommitLeaveTheOldContent) {
    const fs::path path = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomically(folder(), path.filename(), "old").ok());
    {
        auto writer = AtomicFileWriter::open(folder(), path.filename());
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->append("new ").ok());
        ASSERT_TRUE(writer->append("parts").ok());
        EXPECT_EQ(testing::file_text(path), "old");
    }
    EXPECT_EQ(testing::file_text(path), "old");
    EXPECT_FALSE(fs::exists(atomic_temp_path(path)));
}

// A folder where the file should be is not replaced: the write fails and
// the folder stays as it was.
TEST_F(AtomicFileTest, AFolderInThePlaceOfTheFileStaysAndTheWriteFails) {
    const fs::path path = dir_ / "state.json";
    fs::create_directory(path);
    std::ofstream(path / "inside") << "kept";
    EXPECT_FALSE(write_file_atomically(folder(), path.filename(), "text").ok());
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_EQ(testing::file_text(path / "inside"), "kept");
}

// Links planted beside the target, at every name a writer could be expected
// to use, are never followed: the files they point to (present or not) stay
// as they were, the links stay links, and the target becomes a plain file.
TEST_F(AtomicFileTest, PlantedLinksAreNeverFollowed) {
    const fs::path victim = dir_ / "victim";
    const fs::path absent = dir_ / "absent";
    struct Case {
        const char* name;
        bool whole;  // written whole, or in parts through the writer
    };
    for (const Case c : {Case{"run.json", true}, Case{"state.json", false}}) {
        std::ofstream(victim) << "untouched";
        const fs::path path = dir_ / c.name;
        const fs::path planted[] = {atomic_temp_path(path), dir_ / ("." + std::string(c.name) + ".tmp"),
                                    dir_ / ("." + std::string(c.name))};
        fs::create_symlink(victim, planted[0]);
        fs::create_symlink(absent, planted[1]);
        fs::create_symlink(victim, planted[2]);
        if (c.whole) {
            ASSERT_TRUE(write_file_atomically(folder(), path.filename(), "new").ok());
        } else {
            auto writer = AtomicFileWriter::open(folder(), path.filename());
            ASSERT_TRUE(writer.ok());
            ASSERT_TRUE(writer->append("n").ok());
            ASSERT_TRUE(writer->append("ew").ok());
            ASSERT_TRUE(writer->commit().ok());
        }
        EXPECT_EQ(testing::file_text(victim), "untouched") << c.name;
        EXPECT_FALSE(fs::exists(absent)) << c.name;
        EXPECT_FALSE(fs::is_symlink(path)) << c.name;
        EXPECT_EQ(testing::file_text(path), "new") << c.name;
        for (const fs::path& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
        for (const fs::path& link : planted) fs::remove(link);
    }
}

// While the content is written, nothing named holds it: a process killed
// then leaves nothing beside the target (a key file's copy included).
TEST_F(AtomicFileTest, NothingNamedHoldsTheContentWhileItIsWritten) {
    const fs::path path = dir_ / "config.toml";
    ASSERT_TRUE(write_file_atomically(folder(), path.filename(), "old").ok());
    auto writer = AtomicFileWriter::open(folder(), path.filename());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->append("api_key = \"secret\"").ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    ASSERT_TRUE(writer->commit().ok());
    EXPECT_EQ(testing::file_text(path), "api_key = \"secret\"");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A new file goes in only where nothing is, and a link there counts.
TEST_F(AtomicFileTest, ANewFileNeverReplacesOrFollowsWhatIsThere) {
    const fs::path path = dir_ / "backup.toml";
    fs::create_symlink(dir_ / "absent", path);
    auto writer = AtomicFileWriter::open(folder(), path.filename());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->append("x").ok());
    auto made = writer->commit_as_new();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().os_code(), EEXIST);
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Errors left unnamed for a caller that words them: the system's error
// with its code, and nothing left behind.
TEST_F(AtomicFileTest, UnnamedErrorsKeepTheSystemsCode) {
    auto missing = AtomicFileWriter::open(folder(), "nowhere/f", {.name_in_errors = false});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    fs::create_directory(dir_ / "folder");
    auto writer = AtomicFileWriter::open(folder(), "folder", {.name_in_errors = false});
    ASSERT_TRUE(writer.ok());
    auto replaced = writer->commit();
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().os_code(), EISDIR);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A writer killed after its content got its sibling's name and before the
// rename leaves that sibling; the next writer of the name removes it, and
// only it: a live writer's sibling, a file of another name, one with a
// second link and another user's stay.
TEST_F(AtomicFileTest, ASiblingAKilledWriterLeftGoesWithTheNextWriteOfItsName) {
    using namespace testing::killed_writer;
    std::ofstream(dir_ / "state.json") << "old";
    ASSERT_TRUE(killed_at_rename(dir_, "state.json"));
    std::set<std::string> left = names_in(dir_);
    left.erase("state.json");
    ASSERT_EQ(left.size(), 1u);
    const std::string litter = *left.begin();
    EXPECT_TRUE(litter.starts_with(".state.json.") && litter.size() == 24) << litter;

    LiveWriter live(dir_, "state.json");
    ASSERT_TRUE(live.stopped());
    std::set<std::string> kept = names_in(dir_);
    kept.erase(litter);
    for (const char* name : {".state.json.abcdefghijk", ".state.json.abcdefghijk_", ".other.json.abcdefghijkl",
                             ".state.json.TWOlinks0000"})
        std::ofstream(dir_ / name) << "not a sibling of this write";
    fs::create_hard_link(dir_ / ".state.json.TWOlinks0000", dir_ / "second-link");
    std::vector<std::string> planted = {".state.json.abcdefghijk", ".state.json.abcdefghijk_",
                                        ".other.json.abcdefghijkl", ".state.json.TWOlinks0000", "second-link"};
    if (::geteuid() == 0) {
        std::ofstream(dir_ / ".state.json.OtherUser000") << "another user's";
        ASSERT_EQ(::chown((dir_ / ".state.json.OtherUser000").c_str(), 4242, 4242), 0);
        planted.push_back(".state.json.OtherUser000");
    }
    kept.insert(planted.begin(), planted.end());

    auto folder = HeldFolder::open(dir_);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(write_file_atomically(*folder, "state.json", "new").ok());
    EXPECT_EQ(testing::file_text(dir_ / "state.json"), "new");
    EXPECT_EQ(names_in(dir_), kept);
}

}  // namespace
}  // namespace velmora
