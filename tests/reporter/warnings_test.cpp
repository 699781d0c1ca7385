/*
 * Checks how run warnings are recorded, capped and serialized. The recording test carries one
 * RunState through every step, so each expectation depends on the calls before it, and it reads
 * the pending snapshot file back from the run directory. The JSON test needs no run directory.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "reporter/run_dir_fixture.hpp"
#include "reporter/snapshot_payload.hpp"

namespace velmora {
namespace {

std::vector<std::string> messages(const std::vector<RunWarning>& w) {
    std::vector<std::string> out;
    for (const auto& x : w) out.push_back(x.message);
    return out;
}

using RunWarnings = testing::RunDirTest;

TEST_F(RunWarnings, RepeatOfTheLastMergesAndTheHundredNewestStay) {
    RunState s;
    record_run_warning(run_dir(), "r1", s, "error", "flush failed: x");
    const double first = s.warnings.back().ts;
    s.snapshot.dirty = false;
    record_run_warning(run_dir(), "r1", s, "error", "flush failed: x");
    EXPECT_EQ(s.warnings.size(), 1u);
    EXPECT_GE(s.warnings.back().ts, first);
    EXPECT_FALSE(s.snapshot.dirty);  // a refreshed repeat sets no mark
    record_run_warning(run_dir(), "r1", s, "error", "snapshot failed: y");
    // Only the newest entry is compared for a repeat: "snapshot failed: y" now stands between, so
    // the same text is appended again.
    record_run_warning(run_dir(), "r1", s, "error", "flush failed: x");
    EXPECT_EQ(messages(s.warnings),
              (std::vector<std::string>{"flush failed: x", "snapshot failed: y", "flush failed: x"}));
    EXPECT_TRUE(s.snapshot.dirty);

    // The list already holds 3 entries; 101 more make 104, so the oldest four go: those three and
    // w0.
    for (int i = 0; i < 101; ++i) record_run_warning(run_dir(), "r1", s, "error", "w" + std::to_string(i));
    ASSERT_EQ(s.warnings.size(), 100u);
    EXPECT_EQ(s.warnings.front().message, "w1");
    EXPECT_EQ(s.warnings.back().message, "w100");
    const auto pending = read(".velmora-pending-snapshot.json");
    EXPECT_NE(pending.find("\"w100\""), std::string::npos);
    EXPECT_EQ(pending.find("\"w0\""), std::string::npos);
}

TEST(RunWarningJson, SerializedInOrderWithNullForNonFiniteTime) {
    // JSON has no infinity, so the second time has to come out as null.
    std::vector<RunWarning> w{{"a", "warning", 1.5},
                              {"b", "error", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(json_compact(serialize_run_warnings(w)),
              R"([{"ts":1.5,"message":"a","level":"warning"},{"ts":null,"message":"b","level":"error"}])");
    EXPECT_EQ(json_compact(serialize_run_warnings({})), "[]");
}

}  // namespace
}  // namespace velmora
