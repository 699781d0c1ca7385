// A name velmora opens in a folder others may write never leads it
// elsewhere: a link, a dangling link, a FIFO or a device at the name is
// refused at once, naming the file, and the link's target stays as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "files/open_path.hpp"
#include "support/test_dir.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Lays out one entry of each kind an open can meet: a regular file, a live link, a dangling link,
// a FIFO and a folder. The names "nowhere", "fresh" and "absent" are left unmade, so a test can
// tell whether an open created something.
class FixedNameFile : public testing::TestDirTest {
protected:
    // The base SetUp goes first because the paths here are built on dir_. Each temporary stream
    // closes at the end of its statement, so the contents are written before a test reads them.
    void SetUp() override {
        TestDirTest::SetUp();
        victim_ = dir_ / "victim";
        std::ofstream(victim_) << "user data";
        fs::create_symlink(victim_, dir_ / "link");
        fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
        ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
        fs::create_directory(dir_ / "folder");
        std::ofstream(dir_ / "plain") << "plain text";
    }

    // Target of "link"; its text must be unchanged after opens that ask to truncate or append.
    fs::path victim_;
};

// Runs each row through open_fixed_name, then compares either the bytes read back or the error
// text with the row's want.
TEST_F(FixedNameFile, OpensOnlyARegularFileAndNamesWhatElseStandsThere) {
    struct Case {
        const char* name;
        int flags;
        std::string want;  // the content read back, or the error
    } cases[] = {
        {"plain", O_RDONLY, "plain text"},
        {"plain", O_RDWR | O_APPEND | O_CREAT, "plain text"},
        {"fresh", O_RDWR | O_CREAT, ""},
        {"link", O_RDONLY, "it is a symbolic link"},
        {"link", O_WRONLY | O_APPEND | O_CREAT, "it is a symbolic link"},
        {"link", O_RDWR | O_CREAT | O_TRUNC, "it is a symbolic link"},
        {"dangling", O_WRONLY | O_CREAT, "it is a symbolic link"},
        {"dangling", O_RDONLY, "it is a symbolic link"},
        {"pipe", O_RDONLY, "not a regular file"},  // no writer: a blocking open never returns
        {"pipe", O_WRONLY | O_APPEND | O_CREAT, "not a regular file"},  // no reader
        {"pipe", O_RDWR | O_CREAT, "not a regular file"},
        {"folder", O_RDONLY, "Is a directory (os error 21)"},
        {"absent", O_RDONLY, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir_ / c.name;
        const auto started = std::chrono::steady_clock::now();
        auto opened = open_fixed_name(path, c.flags);
        EXPECT_LT(std::chrono::steady_clock::now() - started, velmora::testing::scaled(std::chrono::seconds(5)))
            << c.name;
        if (opened) {
            // Blocking again: a regular file's reader never meets EAGAIN.
            EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0) << c.name;
            EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0) << c.name;
            // No write-only row is expected to open, and such a descriptor could not be read back,
            // so success is recorded as a failure and the loop goes on. The mask is needed because
            // the flags also carry O_APPEND or O_CREAT.
            if ((c.flags & O_ACCMODE) == O_WRONLY) {
                ::close(*opened);
                ADD_FAILURE() << c.name << " opened for writing";
                continue;
            }
            // Even with O_APPEND reading starts at offset 0, since that flag moves the position
            // only for writes.
            auto read = read_to_end(*opened);
            ::close(*opened);
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(*read, c.want) << c.name;
            continue;
        }
        // The wording of want tells the two kinds of error apart. "not a regular file" is a
        // refusal: not an OS error, and prefixed with "Failed to open" and the path. "No such file
        // or directory (os error 2)" is an OS error, compared as it stands.
        const bool refusal = c.want.find("os error") == std::string::npos;
        EXPECT_EQ(opened.error().is_os(), !refusal) << c.name;
        EXPECT_EQ(opened.error().display(), refusal ? "Failed to open " + path.string() + ": " + c.want : c.want)
            << c.name;
    }
    // Had a link been followed, the O_TRUNC row would have emptied the victim and the O_CREAT row
    // on "dangling" would have made "nowhere".
    EXPECT_EQ(velmora::testing::file_text(victim_), "user data");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Follow lifts only the refusal of links; what the name leads to must still be a regular file.
TEST_F(FixedNameFile, FollowsAFinalLinkOnlyWhenAskedTo) {
    auto opened = open_fixed_name(dir_ / "link", O_RDONLY, 0, FinalLink::Follow);
    ASSERT_TRUE(opened) << opened.error().display();
    auto read = read_to_end(*opened);
    ::close(*opened);
    EXPECT_EQ(*read, "user data");
    // A FIFO is refused all the same.
    auto fifo = open_fixed_name(dir_ / "pipe", O_RDONLY, 0, FinalLink::Follow);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "Failed to open " + (dir_ / "pipe").string() + ": not a regular file");
}

// Here nullopt means nothing is in the way, which covers a folder and a missing name as well as a
// plain file, although opening those two gives an error.
TEST_F(FixedNameFile, SaysWhatIsPlantedAtANameALibraryOpens) {
    EXPECT_EQ(planted_at(dir_ / "link"), "it is a symbolic link");
    EXPECT_EQ(planted_at(dir_ / "dangling"), "it is a symbolic link");
    EXPECT_EQ(planted_at(dir_ / "pipe"), "not a regular file");
    EXPECT_EQ(planted_at("/dev/null"), "not a regular file");
    EXPECT_EQ(planted_at(dir_ / "plain"), std::nullopt);
    EXPECT_EQ(planted_at(dir_ / "folder"), std::nullopt);
    EXPECT_EQ(planted_at(dir_ / "absent"), std::nullopt);
}

TEST_F(FixedNameFile, ReadsAWholeFileOnlyWhenItIsRegular) {
    // read_and_close takes the open's result directly, so a failed open needs no check of its own
    // before the call.
    auto plain = read_and_close(open_fixed_name(dir_ / "plain", O_RDONLY));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "plain text");
    for (const char* name : {"link", "pipe"}) {
        auto got = read_and_close(open_fixed_name(dir_ / name, O_RDONLY));
        ASSERT_FALSE(got) << name;
        // The refusal comes through still marked as not an OS error, so a caller can tell it from
        // a failed system call.
        EXPECT_FALSE(got.error().is_os()) << name;
    }
}

}  // namespace
}  // namespace velmora
