// Lines spooled to a temporary file come back in the same cuts as the whole
// text cut by lines: the batches of a spooled history are the batches of the
// history held in memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_spool.hpp"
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

}  // namespace
}  // namespace velmora
