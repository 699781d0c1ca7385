#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "watch/incidents.hpp"
#include "watch/monitor_watch.hpp"
#include "watch_test_runs.hpp"

namespace velmora {
namespace {

using testing::kNow;
using testing::running_run;
using testing::stop_of;

ClassifiedRuns state_of(std::vector<std::pair<AgentRun, RunHealth>> runs) {
    ClassifiedRuns s;
    for (auto& [r, h] : runs) s[r.external_id] = ClassifiedRun{r, h};
    return s;
}

std::vector<std::string> events(const std::vector<WatchRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(std::string(to_text(*r.event)) + ":" + r.run_id);
    return out;
}

TEST(WatchDiff, EventRules) {
    struct Case {
        const char* what;
        std::optional<RunHealth> before;  // none: a new run
        RunHealth after;
        std::uint64_t count_before, count_after;
        std::optional<std::string> stop_after;
        std::vector<std::string> expected;
    };
    using H = RunHealth;
    const Case cases[] = {
        {"new running", std::nullopt, H::Healthy, 0, 0, std::nullopt, {"started:r"}},
        {"new finished", std::nullopt, H::Finished, 0, 0, "exit", {"finished:r"}},
        {"running to failed", H::Healthy, H::Failed, 0, 0, "exception", {"failed:r"}},
        {"healthy to stalled", H::Healthy, H::Stalled, 0, 0, std::nullopt, {"stalled:r"}},
        {"warning to stalled", H::Warning, H::Stalled, 0, 0, std::nullopt, {"stalled:r"}},
        {"stalled to healthy", H::Stalled, H::Healthy, 0, 0, std::nullopt, {"recovered:r"}},
        {"warning to healthy", H::Warning, H::Healthy, 0, 0, std::nullopt, {"recovered:r"}},
        {"stalled to warning", H::Stalled, H::Warning, 0, 0, std::nullopt, {"warning_added:r"}},
        {"healthy to warning", H::Healthy, H::Warning, 0, 0, std::nullopt, {"warning_added:r"}},
        {"count up", H::Warning, H::Warning, 2, 3, std::nullopt, {"warning_added:r"}},
        {"same count", H::Warning, H::Warning, 2, 2, std::nullopt, {}},
        {"stalled stays", H::Stalled, H::Stalled, 0, 0, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        AgentRun before = running_run("r");
        before.warning_count = c.count_before;
        AgentRun after = running_run("r");
        after.warning_count = c.count_after;
        if (c.stop_after) after.stop = stop_of(*c.stop_after, nullptr);
        ClassifiedRuns prev = c.before ? state_of({{before, *c.before}}) : ClassifiedRuns{};
        auto got = diff_watch_runs(prev, state_of({{after, c.after}}), {}, kNow);
        EXPECT_EQ(events(got), c.expected) << c.what;
    }
}

TEST(WatchDiff, OrderFilterAndDisappeared) {
    AgentRun a = running_run("a", kNow - 300);
    AgentRun b = running_run("b", kNow - 100);
    AgentRun c = running_run("c", kNow - 200);
    AgentRun gone_old = running_run("g1", kNow - 900);
    AgentRun gone_new = running_run("g2", kNow - 50);
    AgentRun left = running_run("left");
    left.project_name = "keep";
    ClassifiedRuns prev = state_of({{gone_old, RunHealth::Healthy}, {gone_new, RunHealth::Healthy}, {left, RunHealth::Healthy}});
    AgentRun left_now = left;
    left_now.project_name = "other";
    left_now.stop = stop_of("exception", nullptr);
    ClassifiedRuns next = state_of({{a, RunHealth::Healthy}, {b, RunHealth::Healthy}, {c, RunHealth::Healthy},
                                    {left_now, RunHealth::Failed}});
    auto all = diff_watch_runs(prev, next, {}, kNow);
    EXPECT_EQ(events(all), (std::vector<std::string>{"started:b", "started:c", "started:a", "failed:left",
                                                     "disappeared:g2", "disappeared:g1"}));
    // A run that matched before the change still reports it.
    auto filtered = diff_watch_runs(prev, next, {std::nullopt, "KEEP", std::nullopt}, kNow);
    EXPECT_EQ(events(filtered), (std::vector<std::string>{"failed:left"}));
    EXPECT_EQ(filtered[0].message, "run failed");
}

TEST(WatchDiff, ReclassifyStallsAQuietRun) {
    AgentRun r = running_run("r");
    r.last_data_at = kNow - 59000;
    ClassifiedRuns s = classify_watch_runs({r}, kNow, 60);
    EXPECT_EQ(s.at("r").health, RunHealth::Healthy);
    ClassifiedRuns later = reclassify_watch_runs(s, kNow + 1000, 60);
    EXPECT_EQ(later.at("r").health, RunHealth::Stalled);
    auto ev = diff_watch_runs(s, later, {}, kNow + 1000);
    ASSERT_EQ(events(ev), std::vector<std::string>{"stalled:r"});
    EXPECT_EQ(ev[0].message, "run moved to stalled");
}

TEST(WatchDiff, ReconnectDelays) {
    std::vector<std::uint64_t> got;
    for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 4000000000u}) got.push_back(reconnect_delay_secs(n));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(WatchRecords, JsonAndTextForms) {
    AgentRun r = running_run("r1", kNow - 5000);
    r.current_step = 42;
    r.warning_count = 1;
    r.warnings = {{kNow - 10, "loss is nan", WarningLevel::Warning}};
    WatchRecord rec = build_watch_event(WatchEventKind::WarningAdded, r, RunHealth::Warning, kNow);
    Json j = *parse_json(serialize_watch_record(rec));
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "time", "event", "run_id", "project", "stop",
                                              "reporter_liveness", "python_liveness", "last_data_at", "health",
                                              "attention", "current_step", "updated_at", "warning_count",
                                              "message"}));
    EXPECT_TRUE(j["project"].is_null());
    EXPECT_TRUE(j["stop"].is_null());
    EXPECT_EQ(j["current_step"].dump(), "42");
    EXPECT_EQ(j["attention"], "medium");
    EXPECT_EQ(j["message"], "warning added: loss is nan");
    EXPECT_EQ(j["time"].get<std::string>().size(), 20u);
    std::string line = format_watch_line(rec);
    EXPECT_EQ(line.substr(21), "warning_added r1 stop=none reporter=fresh python=unknown health=warning step=42 "
                               "warnings=1 warning added: loss is nan");
    EXPECT_EQ(rfc3339_seconds(1700000000999), "2023-11-14T22:13:20Z");

    r.updated_at.reset();
    r.stop = stop_of("exit", *parse_json(R"({"code": 137.0})"));
    auto inc = classify_incident(r, kNow, 900);
    ASSERT_TRUE(inc);
    Json ij = *parse_json(serialize_watch_record(*inc));
    EXPECT_FALSE(ij.contains("event"));
    EXPECT_EQ(ij.size(), 14u);
    EXPECT_EQ(ij["updated_at"], r.started_at);
    EXPECT_EQ(json_compact(ij["stop"]), R"({"kind":"exit","at":1799999999990,"payload":{"code":137.0}})");
    EXPECT_EQ(format_incident_line(*inc),
              "r1 - high stop=exit/137 reporter=fresh python=unknown health=failed step=42 warnings=1 run stopped: exit/137");
}

TEST(Incidents, SelectionAndOrder) {
    // list_incidents reads the wall clock: times are chosen so that the
    // verdicts hold whatever it says.
    AgentRun healthy = running_run("healthy");
    AgentRun finished = running_run("finished");
    finished.stop = stop_of("finish", nullptr);
    AgentRun failed = running_run("failed", kNow - 500);
    failed.stop = stop_of("exception", nullptr);
    AgentRun stalled = running_run("stalled", kNow - 400);
    stalled.last_data_at = 1;
    AgentRun warned = running_run("warned", kNow);
    warned.warnings = {{UINT64_MAX / 2, "w", WarningLevel::Warning}};
    AgentRun tie_a = running_run("tie_a", kNow - 500);
    tie_a.stop = stop_of("lost_process", nullptr);
    AgentRun no_update = running_run("no_update");
    no_update.updated_at.reset();
    no_update.started_at = kNow - 450;
    no_update.stop = stop_of("exception", nullptr);

    std::vector<AgentRun> runs{healthy, warned, failed, finished, stalled, tie_a, no_update};
    std::vector<std::string> ids;
    for (auto& i : list_incidents(runs, {}, 900)) ids.push_back(i.run_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"stalled", "no_update", "failed", "tie_a", "warned"}));

    ids.clear();
    for (auto& i : list_incidents(runs, {std::nullopt, std::nullopt, "RUNNING"}, 900)) ids.push_back(i.run_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"stalled", "warned"}));
    EXPECT_TRUE(list_incidents(runs, {std::nullopt, std::nullopt, "stalled"}, 900).empty());
}

}  // namespace
}  // namespace velmora
