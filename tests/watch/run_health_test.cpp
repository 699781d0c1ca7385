/*
 * Checks how a run record is turned into a status, a health class, display text and a filter
 * match. Runs come from running_run and are then changed one field at a time, so an expectation
 * can be traced to the field just set. Times are milliseconds counted back from the fixed kNow,
 * while the stall threshold passed to classify_run is in seconds. The reason text takes the health
 * as an argument, so several checks pair a run with a health chosen by hand.
 */
#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "watch/convex_value.hpp"
#include "watch/run_health.hpp"
#include "watch_test_runs.hpp"

namespace velmora {
namespace {

using testing::kNow;
using testing::parse;
using testing::running_run;
using testing::stop_of;

TEST(RunHealth, StopDecidesStatusAndLabel) {
    struct Case {
        const char* kind;
        const char* payload;
        RunStatus status;
        const char* label;
    };
    // An exit code counts only when it reads as a whole number in range: 137.0 gives exit/137,
    // while 1.5, the string "1", 18446744073709551615 or no code at all fall back to 0 and
    // Finished. For finish, a missing or non-string status means finished, and matching is
    // case-sensitive, so "KILLED" is Failed though its label keeps the text.
    const Case cases[] = {
        {"exit", R"({"code": 137})", RunStatus::Failed, "exit/137"},
        {"exit", R"({"code": 137.0})", RunStatus::Failed, "exit/137"},
        {"exit", R"({"code": {"$integer": "iQAAAAAAAAA="}})", RunStatus::Failed, "exit/137"},
        {"exit", R"({"code": 0.0})", RunStatus::Finished, "exit/0"},
        {"exit", R"({"code": 1.5})", RunStatus::Finished, "exit/0"},
        {"exit", R"({"code": "1"})", RunStatus::Finished, "exit/0"},
        {"exit", R"({"code": 18446744073709551615})", RunStatus::Finished, "exit/0"},
        {"exit", "{}", RunStatus::Finished, "exit/0"},
        {"exit", "null", RunStatus::Finished, "exit/0"},
        {"finish", "{}", RunStatus::Finished, "finish/finished"},
        {"finish", R"({"status": "killed"})", RunStatus::Killed, "finish/killed"},
        {"finish", R"({"status": "crashed"})", RunStatus::Crashed, "finish/crashed"},
        {"finish", R"({"status": "KILLED"})", RunStatus::Failed, "finish/KILLED"},
        {"finish", R"({"status": 3})", RunStatus::Finished, "finish/finished"},
        {"exception", "null", RunStatus::Failed, "exception"},
        {"lost_process", "null", RunStatus::Crashed, "lost_process"},
        {"cancelled", "null", RunStatus::Failed, "cancelled"},
        {"", "null", RunStatus::Failed, ""},
    };
    for (const auto& c : cases) {
        AgentRun r = running_run("r");
        // stop_of writes the payload back to text and reads it through a view held in a static
        // deque, so the node stays valid after this pass.
        r.stop = stop_of(c.kind, parse(c.payload));
        EXPECT_EQ(run_status_from_stop(r), c.status) << c.kind << " " << c.payload;
        EXPECT_EQ(format_stop_label(r.stop), c.label) << c.kind << " " << c.payload;
    }
    // No stop at all reads "none", unlike a stop with an empty kind, whose label is empty.
    EXPECT_EQ(format_stop_label(std::nullopt), "none");
}

TEST(RunHealth, RunningRunsByHeartbeatAgeAndWarnings) {
    AgentRun base = running_run("r");
    EXPECT_EQ(classify_run(base, kNow, 900), RunHealth::Healthy);
    EXPECT_EQ(health_reason_text(base, RunHealth::Healthy, kNow), "run is healthy");

    AgentRun r = base;
    // The limit is inclusive: 900000 ms is exactly 900 s and stalls, while one millisecond less is
    // healthy and rounds down to 14m.
    r.last_data_at = kNow - 900000;
    EXPECT_EQ(classify_run(r, kNow, 900), RunHealth::Stalled);
    EXPECT_EQ(health_reason_text(r, RunHealth::Stalled, kNow), "last data 15m ago");
    r.last_data_at = kNow - 899999;
    EXPECT_EQ(classify_run(r, kNow, 900), RunHealth::Healthy);
    EXPECT_EQ(health_reason_text(r, RunHealth::Healthy, kNow), "run is healthy; last data 14m ago");
    // A threshold of 0 does not switch the check off.
    EXPECT_EQ(classify_run(r, kNow, 0), RunHealth::Stalled);
    EXPECT_EQ(classify_run(r, kNow, UINT64_MAX), RunHealth::Healthy);
    // Plain unsigned subtraction would wrap to a huge age here and make the run look stalled.
    r.last_data_at = kNow + 5000;  // in the future: age 0
    EXPECT_EQ(classify_run(r, kNow, 900), RunHealth::Healthy);
    EXPECT_EQ(health_reason_text(r, RunHealth::Stalled, kNow), "last data 0s ago");

    AgentRun w = base;
    // A warning counts up to and including 30 minutes (1800000 ms) of age.
    w.warnings = {{kNow - 1800000, "old", WarningLevel::Warning}};
    EXPECT_EQ(classify_run(w, kNow, 900), RunHealth::Warning);
    w.warnings[0].ts = kNow - 1800001;
    EXPECT_EQ(classify_run(w, kNow, 900), RunHealth::Healthy);
    w.warnings = {{kNow - 10, "first", WarningLevel::Warning}, {kNow - 10, "second", WarningLevel::Error},
                  {kNow - 20, "older", WarningLevel::Warning}};
    EXPECT_EQ(health_reason_text(w, RunHealth::Warning, kNow), "recent error: second");
    // With no warning to quote, the text falls back to a general sentence.
    w.warnings.clear();
    EXPECT_EQ(health_reason_text(w, RunHealth::Warning, kNow), "run has active warnings");

    AgentRun s = base;
    // Reasons are joined in a fixed order: reporter, python, data age.
    s.reporter_liveness = ReporterLiveness::Stale;
    s.python_liveness = PythonLiveness::Stale;
    s.last_data_at = kNow - 2 * 3600000;
    EXPECT_EQ(classify_run(s, kNow, 900), RunHealth::Stalled);
    EXPECT_EQ(health_reason_text(s, RunHealth::Stalled, kNow),
              "reporter heartbeat is stale, python heartbeat is stale, last data 2h ago");
    s = base;
    // One stale heartbeat is enough to stall a run, even with no last_data_at set.
    s.python_liveness = PythonLiveness::Stale;
    EXPECT_EQ(classify_run(s, kNow, 900), RunHealth::Stalled);
    EXPECT_EQ(health_reason_text(base, RunHealth::Stalled, kNow), "run liveness is degraded");

    AgentRun stopped = base;
    stopped.stop = stop_of("lost_process", nullptr);
    stopped.last_data_at = kNow - 5000000;  // stops win over staleness
    EXPECT_EQ(classify_run(stopped, kNow, 900), RunHealth::Crashed);
    EXPECT_EQ(health_reason_text(stopped, RunHealth::Crashed, kNow), "run stopped: lost_process");
}

TEST(RunHealth, AgeTextsAndAttention) {
    // Ages are cut down to the largest whole unit, so 59999 ms is 59s, not 1m.
    EXPECT_EQ(format_age(59999), "59s ago");
    EXPECT_EQ(format_age(60000), "1m ago");
    EXPECT_EQ(format_age(3599999), "59m ago");
    EXPECT_EQ(format_age(3600000), "1h ago");
    EXPECT_EQ(format_age(86400000), "1d ago");
    EXPECT_EQ(attention_for_health(RunHealth::Finished), AttentionLevel::Low);
    EXPECT_EQ(attention_for_health(RunHealth::Warning), AttentionLevel::Medium);
    EXPECT_EQ(attention_for_health(RunHealth::Crashed), AttentionLevel::High);
}

TEST(RunHealth, Filter) {
    AgentRun r = running_run("r1");
    r.project_name = "ml";
    EXPECT_TRUE(run_matches_filter(r, {}));
    // Project and status ignore ASCII case, but the id must match exactly, as "R1" shows next.
    EXPECT_TRUE(run_matches_filter(r, {"r1", "ML", "Running"}));
    EXPECT_FALSE(run_matches_filter(r, {"R1", std::nullopt, std::nullopt}));
    EXPECT_FALSE(run_matches_filter(r, {std::nullopt, std::nullopt, "stalled"}));
    EXPECT_FALSE(run_matches_filter(r, {std::nullopt, "other", std::nullopt}));
    r.project_name = "\xc3\xa9t\xc3\xa9";  // non-ASCII letters match exactly only
    EXPECT_TRUE(run_matches_filter(r, {std::nullopt, "\xc3\xa9T\xc3\xa9", std::nullopt}));
    EXPECT_FALSE(run_matches_filter(r, {std::nullopt, "\xc3\x89t\xc3\xa9", std::nullopt}));
    r.project_name.reset();
    // A run without a project name fails any project filter tried here, rather than passing as
    // unknown.
    EXPECT_FALSE(run_matches_filter(r, {std::nullopt, "ml", std::nullopt}));
}

}  // namespace
}  // namespace velmora
