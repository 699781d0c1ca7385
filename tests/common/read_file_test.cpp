// Files read whole come from folders anyone may have written: a FIFO, a
// device or a folder in a file's place is refused at once, never waited on.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "files/read_file.hpp"
#include "support/test_dir.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

class ReadWholeFile : public testing::TestDirTest {};

TEST_F(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    const auto fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir_ / "plain") << "text";
    std::filesystem::create_directory(dir_ / "folder");
    struct Case {
        std::filesystem::path path;
        std::string want;  // the text, or the error
        bool ok;
    } cases[] = {
        {dir_ / "plain", "text", true},
        {fifo, "not a regular file", false},  // no writer: a blocking open would never return
        {"/dev/zero", "not a regular file", false},  // would never end
        {dir_ / "folder", "Is a directory (os error 21)", false},
        {dir_ / "absent", "No such file or directory (os error 2)", false},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto got = read_whole_file(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - started, velmora::testing::scaled(std::chrono::seconds(5)))
            << c.path;
        ASSERT_EQ(got.ok(), c.ok) << c.path;
        EXPECT_EQ(c.ok ? *got : got.error().display(), c.want) << c.path;
    }
}

}  // namespace
}  // namespace velmora
