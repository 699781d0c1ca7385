#include <cerrno>

#include <gtest/gtest.h>

#include "basics/error.hpp"
#include "basics/file_error.hpp"

namespace velmora {
namespace {

TEST(ErrorDebugForm, QuotesAndEscapesMessageOnOneLine) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error::msg(c.in).debug(), c.want) << c.in;
    }
}

// The final report reads in words for every kind of error.
TEST(ErrorDebugForm, OperatingSystemErrorReadsInWords) {
    EXPECT_EQ(Error::os(ENOENT).debug(), "\"No such file or directory (os error 2)\"");
    EXPECT_EQ(Error::os(ENOENT).display(), "No such file or directory (os error 2)");
}

// An operating-system error about a file names the file and what was done.
TEST(FileError, NamesTheFileAndTheOperation) {
    const Error e = file_error(Error::os(EACCES), "create", "/runs/r \"1\"/logs");
    EXPECT_EQ(e.display(), "Failed to create /runs/r \"1\"/logs: Permission denied (os error 13)");
    EXPECT_EQ(e.debug(), "\"Failed to create /runs/r \\\"1\\\"/logs: Permission denied (os error 13)\"");
    // A message already says what failed: it is kept as it is.
    EXPECT_EQ(file_error(Error::msg("Request failed: x"), "write", "/y").display(), "Request failed: x");
}

TEST(ErrorContext, PutsWhatFailedInFrontOfCause) {
    auto e = Error::os(ENOENT).context("Failed to read diff file /x");
    EXPECT_FALSE(e.is_os());
    EXPECT_EQ(e.display(), "Failed to read diff file /x: No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), "\"Failed to read diff file /x: No such file or directory (os error 2)\"");
}

}  // namespace
}  // namespace velmora
