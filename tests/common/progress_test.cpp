#include "console/progress.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A memory stream standing in for the terminal.
struct MemStream {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ~MemStream() {
        std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        std::fflush(f);
        return std::string(buf, len);
    }
};

TEST(ProgressBar, DrawsCountsAndMessageAndStepsAsideForLines) {
    MemStream term;
    ProgressBar bar({term.f, 200}, 4);
    bar.inc(1);
    bar.set_message("2 uploading");
    EXPECT_NE(bar.render().find("] 1/4 2 uploading"), std::string::npos) << bar.render();
    bar.println("  run x failed");
    bar.finish();
    bar.inc(1);  // drawn nothing after finish
    const std::string out = term.text();
    // The failure line starts on a cleared line and ends with a newline, and
    // the bar is drawn again after it.
    const auto line = out.find("\r\x1b[2K  run x failed\n");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_NE(out.find("1/4", line), std::string::npos);
    EXPECT_EQ(out.find("2/4"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\x1b[2K"));
}

TEST(ProgressBar, FitsTheTerminalWidth) {
    MemStream term;
    ProgressBar bar({term.f, 40}, 10);
    bar.set_message(std::string(100, 'x'));
    EXPECT_LE(bar.render().size(), 39u);
}

TEST(ProgressBar, UnknownTotalShowsACounter) {
    ProgressBar bar({nullptr, 80});
    bar.inc(7);
    EXPECT_EQ(bar.render().substr(10), " 7");
    EXPECT_FALSE(bar.visible());
}

TEST(ProgressBar, HiddenWhenNotATerminalOrAskedNotTo) {
    // Under ctest standard error is a pipe or file: hidden whatever TERM says.
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    if (::isatty(2) == 0) { EXPECT_EQ(ProgressBar::from_environment().out, nullptr); }
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(ProgressBar::from_environment().out, nullptr);
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "dumb", 1);
    EXPECT_EQ(ProgressBar::from_environment().out, nullptr);
}

// Drop the colour escapes to read what a person sees.
std::string shown(std::string line) {
    for (std::size_t at; (at = line.find("\x1b[")) != std::string::npos;) line.erase(at, line.find('m', at) - at + 1);
    return line;
}

TEST(ProgressBar, ExportTemplateDrawsSpinnerBarCountsAndRemainingTime) {
    ProgressBar bar({nullptr, 200}, 8,
                    ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {pos}/{len} runs ({eta} remaining)", "█▓░"});
    bar.inc(2);
    const std::string line = bar.render();
    // Spinner in green, the done part in cyan, the rest in blue.
    EXPECT_TRUE(line.starts_with("\x1b[32m")) << line;
    EXPECT_NE(line.find("\x1b[36m██████████▓\x1b[0m\x1b[34m░░░░░░░░░░░░░░░░░░░░░░░░░░░░░\x1b[0m"), std::string::npos)
        << line;
    const std::string text = shown(line);
    EXPECT_EQ(text.substr(text.find(' ')),
              " [██████████▓░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 2/8 runs (0s remaining)")
        << text;
}

TEST(ProgressBar, ImportTemplateDrawsTheMessageAndItsOwnCharacters) {
    struct Case {
        std::uint64_t pos;
        const char* bar;
    };
    const Case cases[] = {
        {0, ">---------------------------------------"},
        {50, "====================>-------------------"},
        {100, "========================================"},
        {150, "========================================"},  // past the end: full, never wider
    };
    for (const auto& c : cases) {
        ProgressBar bar({nullptr, 200}, 100, ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {msg}", "=>-"});
        bar.set_position(c.pos);
        bar.set_message("1/2 runs | 10 rows");
        const std::string text = shown(bar.render());
        EXPECT_EQ(text.substr(text.find(' ')), std::string(" [") + c.bar + "] 1/2 runs | 10 rows") << c.pos;
    }
}

TEST(ProgressBar, SpinnerTurnsWithEveryDrawAndTheLineFitsTheTerminal) {
    MemStream term;
    ProgressBar bar({term.f, 30}, 4, ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {msg}", "=>-"});
    bar.set_message(std::string(40, 'm'));
    const std::string first = bar.render();
    bar.tick();
    EXPECT_NE(bar.render(), first);
    // Cut by what shows, whatever the colour escapes add.
    EXPECT_EQ(shown(bar.render()).size(), 29u + 2) << bar.render();  // 29 columns; the spinner is 3 bytes
}

// On a terminal too narrow for the bar and the message, the bar gives way
// (down to ten columns) before the message's end is cut: the import's
// counts of runs converting and uploading show on 80 columns.
TEST(ProgressBar, TheBarNarrowsBeforeTheMessageIsCut) {
    const std::string message = "0/2 runs | 0 rows | 0/s | 0 errors | 1 converting, 1 uploading";
    struct Case {
        std::size_t columns;
        std::string line;  // after the spinner
    };
    const Case cases[] = {
        {200, " [" + std::string(40, '-') + "] " + message},
        {80, " [" + std::string(79 - 5 - message.size(), '-') + "] " + message},
        {60, " [" + std::string(10, '-') + "] " + message.substr(0, 60 - 1 - 15)},
    };
    for (const auto& c : cases) {
        ProgressBar bar({nullptr, c.columns}, 100, ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {msg}", "--"});
        bar.set_message(message);
        const std::string text = shown(bar.render());
        EXPECT_EQ(text.substr(text.find(' ')), c.line) << c.columns;
    }
}

}  // namespace
}  // namespace velmora
