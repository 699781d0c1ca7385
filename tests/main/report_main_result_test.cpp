// The final report of main: one line on standard error, status 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "basics/file_error.hpp"
#include "main/main.hpp"
#include "main/require_env_var.hpp"

namespace velmora {
namespace {

// Runs the report with standard error captured and returns what was printed; the exit status goes
// out through `status`. The capture has to begin before the call and ends when the text is
// fetched.
std::string report(const Status& outcome, int* status) {
    testing::internal::CaptureStderr();
    *status = report_main_result(outcome);
    return testing::internal::GetCapturedStderr();
}

TEST(ReportMainResult, SuccessPrintsNothing) {
    // Starts at a value the report is not expected to give, so the 0 checked below must have come
    // from the call.
    int status = -1;
    EXPECT_EQ(report(ok_status(), &status), "");
    EXPECT_EQ(status, 0);
}

TEST(ReportMainResult, MessageErrorIsOneEscapedLine) {
    int status = -1;
    // The "!" also ends the hex escape: \x takes as many hex digits as follow, so a letter such as
    // "a" there would become part of the character.
    std::string out = report(Error::msg("bad \"name\" in C:\\dir\twith\nnewline\x01!"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Error: \"bad \\\"name\\\" in C:\\\\dir\\twith\\nnewline\\u{1}!\"\n");
}

TEST(ReportMainResult, OperatingSystemErrorReadsInWords) {
    int status = -1;
    // The path and the action come from file_error, the words and the number from the system
    // error: ENOENT is 2 on Linux.
    EXPECT_EQ(report(file_error(Error::os(ENOENT), "create", "nodir/x.parquet"), &status),
              "Error: \"Failed to create nodir/x.parquet: No such file or directory (os error 2)\"\n");
    EXPECT_EQ(status, 1);
    // Context turns it into a plain message carrying the display form.
    EXPECT_EQ(report(Error::os(EACCES).context("Failed to open x"), &status),
              "Error: \"Failed to open x: Permission denied (os error 13)\"\n");
}

TEST(RequireEnvVar, UnsetOrNotUtf8IsMissingButEmptyIsAValue) {
    ::unsetenv("VELMORA_TEST_REQUIRED");
    auto unset = require_env_var("VELMORA_TEST_REQUIRED");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().display(), "Missing required environment variable: VELMORA_TEST_REQUIRED");
    ::setenv("VELMORA_TEST_REQUIRED", "\xff", 1);
    // The byte 0xff never occurs in UTF-8, so a variable that is set still counts as missing.
    EXPECT_FALSE(require_env_var("VELMORA_TEST_REQUIRED"));
    ::setenv("VELMORA_TEST_REQUIRED", "", 1);
    auto empty = require_env_var("VELMORA_TEST_REQUIRED");
    // Stops the test before the dereference below if no value came back.
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    ::unsetenv("VELMORA_TEST_REQUIRED");
}

}  // namespace
}  // namespace velmora
