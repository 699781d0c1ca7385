// Lines spooled to a temporary file come back in the same cuts as the whole
// text cut by lines: the batches of a spooled history are the batches of the
// history held in memory.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files/line_spool.hpp"
#include "files/temp_file.hpp"
#include "import_wandb/history_tsv.hpp"

namespace velmora {
namespace {

std::vector<std::string> read_back(LineSpool& spool, std::size_t max_lines) {
    std::vector<std::string> out;
    for (;;) {
        std::string batch;
        auto more = spool.next_lines(max_lines, [&](std::string_view lines) { batch.append(lines); });
        EXPECT_TRUE(more.ok());
        if (!more.ok() || !*more) break;
        out.push_back(std::move(batch));
    }
    return out;
}

TEST(LineSpool, BatchesMatchTheWholeTextCutByLines) {
    std::string long_line(3 << 20, 'x');  // longer than a read block
    long_line += '\n';
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "run\tm\t" + std::to_string(i) + "\t0.5\t1.000\n";
    struct Case {
        const char* what;
        std::vector<std::string> appends;
        std::size_t max_lines;
    } cases[] = {
        {"empty", {}, 3},
        {"exact multiple", {"a\nb\n", "c\nd\n"}, 2},
        {"remainder", {"a\nb\nc\n"}, 2},
        {"no final line feed", {"a\nb\nc"}, 2},
        {"zero counts as one", {"a\nb\n"}, 0},
        {"a line longer than a block", {"a\n", long_line, "b\n", long_line}, 2},
        {"many small appends across blocks", {many, many}, 30000},
    };
    for (const Case& c : cases) {
        LineSpool spool;
        std::string whole;
        for (const std::string& a : c.appends) {
            ASSERT_TRUE(spool.append(a).ok());
            whole += a;
        }
        EXPECT_EQ(spool.bytes(), whole.size()) << c.what;
        ASSERT_TRUE(spool.finish().ok());
        std::vector<std::string> want;
        for (std::string_view piece : split_text_by_lines(whole, c.max_lines)) want.emplace_back(piece);
        EXPECT_EQ(read_back(spool, c.max_lines), want) << c.what;
        EXPECT_TRUE(read_back(spool, c.max_lines).empty()) << c.what;  // read once
    }
}

TEST(LineSpool, ReadingWithoutFinishWritesOutFirstAndAMovedSpoolKeepsItsLines) {
    LineSpool spool;
    ASSERT_TRUE(spool.append("a\nb\nc\n").ok());
    LineSpool moved = std::move(spool);
    EXPECT_TRUE(spool.empty());
    EXPECT_EQ(moved.lines(), 3u);
    EXPECT_EQ(read_back(moved, 2), (std::vector<std::string>{"a\nb\n", "c\n"}));
}

// Everything a reader gets through its own descriptor, from where it starts.
std::string read_fd(int fd) {
    std::string out;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(fd);
    return out;
}

// A request streams the spool from its first byte on every attempt, however
// far an earlier attempt or next_lines had read.
TEST(LineSpool, EachReaderStartsAtTheFirstLine) {
    LineSpool none;
    auto absent = none.open_reader();
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, -1);

    LineSpool spool;
    std::string whole;
    for (int i = 0; i < 20000; ++i) whole += "k\tm\t" + std::to_string(i) + "\t0.5\t1.000\n";
    ASSERT_TRUE(spool.append(whole).ok());
    EXPECT_FALSE(spool.open_reader().ok());  // lines still buffered: not a whole file yet
    ASSERT_TRUE(spool.finish().ok());

    auto first = spool.open_reader();
    ASSERT_TRUE(first.ok());
    char some[100];
    ASSERT_EQ(::read(*first, some, sizeof some), ssize_t(sizeof some));
    auto again = spool.open_reader();  // a retry after a partial send
    ASSERT_TRUE(again.ok());
    ::close(*first);
    EXPECT_EQ(read_fd(*again), whole);
    EXPECT_EQ(read_back(spool, 8000).size(), 3u);
    auto after = spool.open_reader();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(read_fd(*after), whole);
}

// A full disk shows only when a write fails: the message names the folder
// the temporary files go to, which TMPDIR chooses.
TEST(TempFile, AFailedWriteNamesTheTemporaryFolder) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("velmora-spool-folder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);  // every write: ENOSPC
    ASSERT_GE(full, 0);
    Status written = write_all_to_fd(full, "run\tm\t1\t0.5\t1.000\n");
    ::close(full);
    if (old != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().display(),
              "Failed to write a temporary file in " + folder.string() + ": No space left on device (os error 28)");
}

}  // namespace
}  // namespace velmora
