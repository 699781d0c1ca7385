/*
 * Runs the reporter's coroutine tasks against a recording fake ingest and checks what their
 * results leave in the run state and on disk. Most tests take one path: set fields on state_, call
 * a spawn function, let pump() run the task and apply its result, then read back requests, flags
 * and files. The first test awaits run_start on an io_context of its own, and the registration
 * test passes results straight to handle_task_result. Steps within a test share state_ and
 * ingest_, so later expectations build on what earlier steps left there.
 */
#include <gtest/gtest.h>

#include "reporter/config_upload.hpp"
#include "reporter/heartbeat.hpp"
#include "reporter/registration.hpp"
#include "reporter/snapshot_cycle.hpp"
#include "reporter/task_fixture.hpp"

namespace velmora {
namespace {

using TaskResults = testing::TaskTest;

TEST_F(TaskResults, RunStartFollowsTheResumeMode) {
    struct Case {
        std::optional<std::string> mode;
        bool run_exists;
        std::vector<std::string> calls;
        std::string outcome;  // "init", "resume" or the failure text
    };
    // Without a mode there is no lookup, even when the run exists. A missing run leads to an init
    // under "allow" and "never" but is a failure under "must"; an existing run is a failure under
    // "never". The calls column is compared in order, so {"resume", "init"} shows that the init
    // came after the lookup.
    const Case cases[] = {
        {std::nullopt, true, {"init"}, "init"},
        {"allow", true, {"resume"}, "resume"},
        {"allow", false, {"resume", "init"}, "init"},
        {"must", true, {"resume"}, "resume"},
        {"must", false, {"resume"}, "resume=\"must\" but run r1 not found on server"},
        {"never", false, {"resume", "init"}, "init"},
        {"never", true, {"resume"}, "resume=\"never\" but run r1 already exists on server"},
    };
    for (const auto& c : cases) {
        testing::FakeReporterIngest ingest;
        // Left empty, resume_reply makes the fake answer that the run does not exist, which is a
        // successful lookup and not an error.
        if (c.run_exists) ingest.resume_reply = R"({"generation":1,"storageKey":"k"})";
        RunStartParams p;
        p.init.run_id = "r1";
        p.resume = c.mode;
        boost::asio::io_context ioc;
        std::optional<ReporterTaskResult> out;
        // The coroutine writes through references to out, ingest and p, so these must outlive
        // ioc.run(), which returns once the coroutine has ended.
        boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
            out = co_await run_start(ingest, p);
        }, boost::asio::detached);
        ioc.run();
        // The detached token drops an exception thrown in the coroutine, so an empty out is the
        // only sign of one, and the dereferences below need a value.
        ASSERT_TRUE(out);
        EXPECT_EQ(ingest.calls, c.calls) << c.mode.value_or("none");
        if (c.outcome == "init") {
            EXPECT_TRUE(std::holds_alternative<task_result::InitSucceeded>(*out));
        } else if (c.outcome == "resume") {
            EXPECT_TRUE(std::holds_alternative<task_result::ResumeSucceeded>(*out));
        } else {
            ASSERT_TRUE(std::holds_alternative<task_result::InitFailed>(*out));
            EXPECT_EQ(std::get<task_result::InitFailed>(*out).message, c.outcome);
        }
    }
    // A failed lookup never leads to an init.
    testing::FakeReporterIngest ingest;
    // The lookup itself fails here, so whether r1 exists stays unknown. In the table "allow" with
    // a missing run gives {"resume", "init"}; the same mode must stop after "resume" when there
    // was no answer.
    ingest.resume_errors = true;
    RunStartParams p;
    p.init.run_id = "r1";
    p.resume = "allow";
    boost::asio::io_context ioc;
    std::optional<ReporterTaskResult> out;
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> { out = co_await run_start(ingest, p); },
                          boost::asio::detached);
    ioc.run();
    EXPECT_EQ(ingest.calls, std::vector<std::string>{"resume"});
    EXPECT_TRUE(std::holds_alternative<task_result::InitFailed>(*out));
}

TEST_F(TaskResults, RegistrationOutcomesReachStateMetadataAndInitStatus) {
    state_->registration = Registration{};
    state_->registration.start();
    handle_task_result(task_result::InitFailed{"boom"}, ctx_, state_);
    EXPECT_FALSE(state_->registration.in_flight());
    EXPECT_EQ(read("init.status"), R"({"ok":false,"error":"boom"})");
    EXPECT_NE(read("logs/errors.log").find("\tinit failed: boom\n"), std::string::npos);
    EXPECT_EQ(state_->warnings.back().message, "init failed: boom");

    // The reply is validated when the result is applied: a ResumeSucceeded with generation -1 ends
    // as a failure and leaves the run unregistered. The errors.log line gains a "resume failed: "
    // prefix that the warning does not carry, whereas an init failure has its prefix in both.
    handle_task_result(task_result::ResumeSucceeded{testing::resume_reply_of(R"({"generation":-1})")}, ctx_, state_);
    EXPECT_FALSE(state_->registration.registered());
    EXPECT_EQ(read("init.status"),
              R"({"ok":false,"error":"resume response for r1 has invalid generation -1"})");
    EXPECT_NE(read("logs/errors.log").find("resume failed: resume response for r1 has invalid generation -1"),
              std::string::npos);
    EXPECT_EQ(state_->warnings.back().message, "resume response for r1 has invalid generation -1");

    // A success after two failures replaces the whole of init.status, so no error text lingers
    // there, and it writes the metadata file from the values of the result.
    handle_task_result(task_result::InitSucceeded{7, "ext", "key7"}, ctx_, state_);
    EXPECT_TRUE(state_->registration.registered());
    EXPECT_TRUE(state_->registration.metadata_durable());
    EXPECT_EQ(read("init.status"), R"({"ok":true})");
    EXPECT_EQ(read("files/velmora-metadata.json"), "{\n  \"generation\": 7,\n  \"storage_key\": \"key7\"\n}");
}

TEST_F(TaskResults, ConfigChangedDuringAnUploadIsUploadedAgainWithBoth) {
    state_->config_dirty = true;
    state_->config_version = 1;
    spawn_config_upload("r1", *state_, env_);
    EXPECT_EQ(state_->config_uploads_in_flight, 1u);
    spawn_config_upload("r1", *state_, env_);  // one at a time
    // Two definitions arrive while the first upload runs.
    state_->metric_definitions["a"] = Json::object();
    state_->metric_definitions["b"] = Json::object();
    // The version moves from 1 to 3 while the first upload is out, so that upload's success must
    // not settle config_dirty. A single pump() therefore yields two posts.
    state_->config_version = 3;
    pump();
    ASSERT_EQ(ingest_->configs.size(), 2u);
    // Both definitions were in the state before pump() ran the first post, so their absence shows
    // that the body is taken when the upload is spawned, not when it is sent.
    EXPECT_FALSE(ingest_->configs[0].second.has_value());
    ASSERT_TRUE(ingest_->configs[1].second.has_value());
    EXPECT_EQ(ingest_->configs[1].second->size(), 2u);
    EXPECT_EQ(json_compact(ingest_->configs[1].first), "{}");  // no config message: empty object
    EXPECT_FALSE(state_->config_dirty);
    EXPECT_EQ(state_->config_uploads_in_flight, 0u);

    ingest_->fail_everything = true;
    state_->config_dirty = true;
    spawn_config_upload("r1", *state_, env_);
    pump();
    EXPECT_TRUE(state_->config_dirty);  // the next flush tick tries again
    EXPECT_EQ(state_->config_uploads_in_flight, 0u);
}

TEST_F(TaskResults, HeartbeatCarriesTheSdkAgeAndRunsOneAtATime) {
    EXPECT_EQ(heartbeat_age_ms(1000, 3500), 0u);  // a time stamp in the future
    EXPECT_EQ(heartbeat_age_ms(std::nullopt, 1), 0u);
    state_->last_sdk_heartbeat_ms = 1700000000000;
    spawn_heartbeat("r1", *state_, env_, 1700000002500);
    spawn_heartbeat("r1", *state_, env_, 1700000002600);  // still running: skipped
    pump();
    ASSERT_EQ(ingest_->heartbeats.size(), 1u);
    // The age is 1700000002500 - 1700000000000 = 2500, from the first spawn; the skipped one would
    // have given 2600.
    EXPECT_EQ(json_compact(ingest_->heartbeats[0]), R"({"run_id":"r1","python_heartbeat_age_ms":2500})");
    EXPECT_FALSE(state_->heartbeat_in_flight);

    // Two conditions are tried one by one: a finish in flight, then a missing registration. The
    // finish is settled before the registration is taken away, so each has to block the heartbeat
    // alone, and the count stays at 1 after the pump.
    state_->finish.start();
    spawn_heartbeat("r1", *state_, env_, 1700000003000);
    state_->finish.settled();
    const Registration registered = state_->registration;
    state_->registration = Registration{};
    spawn_heartbeat("r1", *state_, env_, 1700000003000);
    pump();
    EXPECT_EQ(ingest_->heartbeats.size(), 1u);

    state_->registration = registered;
    ingest_->fail_everything = true;
    spawn_heartbeat("r1", *state_, env_, 1700000004000);
    pump();
    // The flag has to drop on failure too, or one failed heartbeat would block those after it.
    EXPECT_FALSE(state_->heartbeat_in_flight);
    EXPECT_EQ(state_->warnings.back().message, "heartbeat failed: /ingest/heartbeat error 500");
}

TEST_F(TaskResults, SnapshotRoundTripsKeepThePendingFileUntilConfirmed) {
    state_->snapshot.run_fields_dirty = true;
    state_->name = "renamed";
    ingest_->fail_everything = true;
    spawn_snapshot("r1", *state_, env_);
    pump();
    // Failed: the run fields and the new warning are pending on disk.
    const auto pending = read(".velmora-pending-snapshot.json");
    EXPECT_NE(pending.find("\"name\":\"renamed\""), std::string::npos);
    EXPECT_NE(pending.find("snapshot failed: /ingest/snapshot error 500"), std::string::npos);

    ingest_->fail_everything = false;
    spawn_snapshot("r1", *state_, env_);
    pump();
    ASSERT_EQ(ingest_->snapshots.size(), 2u);
    // The failed attempt must leave the run fields due, otherwise the rename would be missing from
    // the retry.
    EXPECT_TRUE(ingest_->snapshots[1].contains("name"));
    EXPECT_FALSE(exists(".velmora-pending-snapshot.json"));
    spawn_snapshot("r1", *state_, env_);  // nothing due: nothing sent
    pump();
    EXPECT_EQ(ingest_->snapshots.size(), 2u);
}

TEST(SummaryFile, SummaryValuesReplaceStatisticsAndNonFiniteIsNull) {
    RunState s;
    // The last two numbers act as count and sum, as the second metric shows: 5.0 / 2 gives its
    // mean of 2.5.
    s.metric_stats["loss"] = MetricStats{1.0, 3.0, 2.0, 2, 4.0};
    s.metric_stats["inf"] = MetricStats{1.0, std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::infinity(), 2, 5.0};
    // The summary value stands in for the whole history: min, max, last and mean all become 0.5
    // and the count 1, although two values were recorded.
    s.summary_values["loss"] = 0.5;
    auto j = Json::parse(summary_file_text(s));
    EXPECT_EQ(json_compact(j["loss"]), R"({"min":0.5,"max":0.5,"last":0.5,"count":1,"mean":0.5})");
    // JSON has no infinity, so the value becomes null while the finite mean beside it is kept.
    EXPECT_TRUE(j["inf"]["last"].is_null());
    EXPECT_EQ(j["inf"]["mean"], 2.5);
}

}  // namespace
}  // namespace velmora
