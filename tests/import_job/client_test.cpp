// The control-plane client: its retry table, the bodies and headers it
// sends, and how replies are read.
#include <cstdlib>
#include <functional>

#include "import_job/client.hpp"
#include "import_job/import_job_test_support.hpp"
#include "import_job/run_outcome.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Runs one heartbeat to its end and hands back the decoded reply or the error. The `true` asks for
// retries: with it four failures give four requests, while the claim test passes `false` and gets
// a single one. Tests steer the outcome by scripting replies for "heartbeat" beforehand.
Result<HeartbeatResponse> heartbeat(const ControlPlaneClient& c) {
    return run_coro(call_import_job_action<HeartbeatResponse>(c, "heartbeat", Json::object(), true,
                                                              &decode_heartbeat_response));
}

// Posts a fixed progress update for run r1 of project P and returns the error as it is, so a test
// can look at status and text. The progress fields go by position: the first is the segments
// discovered and the fifth, 5 here, is the current step.
Status update_run(const ControlPlaneClient& c) {
    DiscoveredRun run;
    run.source_project = "P";
    run.run.name = "r1";
    return run_coro(post_import_run_progress(c, run, "ext-1", "history", ImportRunProgress{1, 0, 0, 0, 5}));
}

// Adds nothing to ControlPlaneTest, whose set-up has already claimed a job by the time a test body
// starts. Counts of "claim" requests therefore begin at one, not at zero.
class ClientTest : public ControlPlaneTest {};

// The three scripted failures are used up by the first three requests; the fourth finds no script
// left and gets the fake's normal answer.
TEST_F(ClientTest, HeartbeatSucceedsOnTheFourthRequestAfterThreeWaits) {
    control_plane().script("heartbeat", Json::parse(R"([503, 503, 503])"));
    auto r = heartbeat(client_);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(r->cancelRequested);
    EXPECT_EQ(control_plane().requests_to("heartbeat").size(), 4u);
    // The wait doubles from 250 ms: 250, 500, then 1000. There is no wait after the fourth
    // request, because it succeeded.
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{250ms, 500ms, 1s}));
    auto w = warnings();
    ASSERT_EQ(w.size(), 3u);
    const std::string first = "Control-plane POST heartbeat failed (503 Service Unavailable): ";
    // `rfind(first, 0) == 0` is a prefix test: a search that may only match at position 0. The
    // counter in the text starts at one, so warning 0 must say "(1/3)" and warning 2 "(3/3)".
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w[i].rfind(first, 0), 0u) << w[i];
        EXPECT_NE(w[i].find(fmt::format("; retrying ({}/3)", i + 1)), std::string::npos) << w[i];
    }
}

// Each reply has its own body so that the test can tell which one ends up in the error. The first
// three failures are reported as warnings, one per retry; only the last becomes the returned
// error.
TEST_F(ClientTest, FourFailuresGiveTheFourthReplysText) {
    control_plane().script("heartbeat", Json::parse(R"([{"status": 503, "raw": "one"}, {"status": 503, "raw": "two"},
        {"status": 503, "raw": "three"}, {"status": 503, "raw": "four"}])"));
    auto r = heartbeat(client_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Control-plane POST heartbeat failed (503 Service Unavailable): four");
    EXPECT_EQ(control_plane().requests_to("heartbeat").size(), 4u);
    EXPECT_EQ(warnings().size(), 3u);
}

// The call passes `false` for retries, so a 503, which a heartbeat would try again, ends it at
// once: no wait and no warning, only the returned error. It uses a second job because the fixture
// has already claimed the first.
TEST_F(ClientTest, ClaimIsNeverRetried) {
    control_plane().add_job("job-2");
    auto c = control_plane().client_for("job-2", clock_);
    control_plane().script("claim", Json::parse(R"([503])"));
    auto r = run_coro(call_import_job_action<ClaimResponse>(c, "claim", Json::object(), false, &decode_claim_response));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Control-plane POST claim failed (503 Service Unavailable): ", 0), 0u);
    EXPECT_EQ(control_plane().requests_to("claim").size(), 2u);  // the fixture's claim and this one
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(clock_->sleeps().empty());
}

// Which statuses a retried action tries again: four scripted failures give
// four requests when retried, one otherwise.
TEST_F(ClientTest, OnlyTimeoutsRateLimitsAndServerErrorsAreRetried) {
    // `status` is what the server answers on every attempt, `requests` how many attempts it must
    // then see.
    struct Case {
        int status;
        std::size_t requests;
    };
    // 408 and 429 are the two 4xx statuses in this table that are tried again; 500 and 599 cover
    // both ends of the 5xx range. The others must stop after one request.
    for (Case c : {Case{404, 1}, Case{409, 1}, Case{400, 1}, Case{401, 1}, Case{408, 4}, Case{429, 4}, Case{500, 4},
                   Case{599, 4}}) {
        // The request counts below are absolute, so each case has to start from an empty fake. The
        // job is then added and claimed again before the update is posted.
        control_plane().reset();
        control_plane().add_job("job-1");
        claim_ok();
        // The client holds its own pointer to the clock, so both the fixture's and the client's
        // must be replaced; changing `clock_` alone would leave the client on the old one.
        clock_ = std::make_shared<ManualClock>();
        client_.clock = clock_;
        // Four copies, one for each possible attempt. With only three, a retried update would
        // succeed on its fourth request and the failure expected below would not come.
        control_plane().script("update-run", Json::array({c.status, c.status, c.status, c.status}));
        Status s = update_run(client_);
        ASSERT_FALSE(s.ok()) << c.status;
        // The expected text stops after the number, since the words that follow it differ from
        // status to status.
        EXPECT_NE(s.error().display().find(fmt::format("Control-plane POST update-run failed ({}", c.status)),
                  std::string::npos)
            << s.error().display();
        EXPECT_EQ(control_plane().requests_to("update-run").size(), c.requests) << c.status;
    }
}

// A connection that breaks has no status, so the message goes straight from "failed" to the colon,
// without the bracketed part that HTTP failures carry. Both kinds of broken connection use the
// same retry path as a 503.
TEST_F(ClientTest, DroppedAndRefusedConnectionsAreRetried) {
    control_plane().script("heartbeat", Json::parse(R"([{"close": true}])"));
    auto r = heartbeat(client_);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(control_plane().requests_to("heartbeat").size(), 2u);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].rfind("Control-plane POST heartbeat failed: ", 0), 0u) << warnings()[0];

    // Nothing listens on port 1.
    auto refused = build_control_plane_client("http://127.0.0.1:1", "job-1", kExecutorKey);
    // Building the client succeeds even though nothing answers at that address; the failure first
    // shows when a request is made.
    ASSERT_TRUE(refused.ok());
    // A clock of its own keeps the three waits of this client apart from the wait already recorded
    // for the dropped connection above.
    auto clock = std::make_shared<ManualClock>();
    refused->clock = clock;
    auto dead = heartbeat(*refused);
    ASSERT_FALSE(dead.ok());
    EXPECT_EQ(dead.error().display().rfind("Control-plane POST heartbeat failed: ", 0), 0u);
    // No server counts these requests, so the waits stand in for them: three waits mean four
    // attempts.
    EXPECT_EQ(clock->sleeps().size(), 3u);
}

TEST_F(ClientTest, ActionRepliesMustBeJsonButPlainPathsAreNotRead) {
    // A 200 with an empty body is a success by status, but an action's reply must also parse as
    // JSON. The error has its own text and the update is not sent again, although update-run is
    // retried on a 503.
    control_plane().script("update-run", Json::parse(R"([{"status": 200, "raw": ""}])"));
    Status s = update_run(client_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display().rfind("Invalid control-plane response for update-run: ", 0), 0u)
        << s.error().display();
    EXPECT_EQ(control_plane().requests_to("update-run").size(), 1u);

    control_plane().script("stop", Json::parse(R"([{"status": 200, "raw": ""}])"));
    // The same empty reply is accepted here: for a plain path the status alone decides.
    Status stop = run_coro(post_control_plane_path(client_, "/api/stop", Json{{"run_id", "x"}}));
    EXPECT_TRUE(stop.ok()) << stop.error().display();
}

// The job's end actions and the durable cleanup request do not use their
// reply, but a 200 whose body is no JSON value (a proxy's empty page, a cut
// reply) is no proof that the action was taken: it fails, and is not retried.
TEST_F(ClientTest, EndActionsAndCleanupRequestsNeedAJsonReply) {
    using Call = std::function<Status(const ControlPlaneClient&)>;
    struct Action {
        const char* name;
        Call call;
    };
    // The calls differ in arguments, so each is wrapped to take only the client. `name` has to
    // match the action the lambda calls, because it selects the scripted reply, the request count
    // and the expected error text.
    const std::vector<Action> actions = {
        {"complete", [](const ControlPlaneClient& c) {
             return run_coro(report_import_job_end(c, "complete", Json::object()));
         }},
        {"cancelled", [](const ControlPlaneClient& c) {
             return run_coro(report_import_job_end(c, "cancelled", Json::object()));
         }},
        {"fail", [](const ControlPlaneClient& c) { return run_coro(report_import_job_failure(c, "it broke")); }},
        {"enqueue-run-cleanup", [](const ControlPlaneClient& c) {
             // The final `true` allows retries, yet the loop below still expects one request: an
             // unreadable 200 is not among the failures that are tried again.
             return run_coro(call_unread_import_job_action(c, "enqueue-run-cleanup",
                                                           build_run_cleanup_body("ext-1", "P", "r1"), true));
         }},
    };
    for (const Action& a : actions) {
        // The replies are an empty body, a bare word, an object cut off halfway and two values in
        // a row. The last one starts with valid JSON, so it is refused only if the whole body must
        // be a single value.
        for (const char* reply : {"", "ok", "{\"ok\": tru", "{} {}"}) {
            control_plane().script(a.name, Json::array({Json{{"status", 200}, {"raw", reply}}}));
            // Requests add up over the replies and the actions are not reset between them, so the
            // check compares with the count just before the call.
            const std::size_t before = control_plane().requests_to(a.name).size();
            Status s = a.call(client_);
            ASSERT_FALSE(s.ok()) << a.name << " answered '" << reply << "'";
            EXPECT_EQ(s.error().display().rfind(fmt::format("Invalid control-plane response for {}: ", a.name), 0),
                      0u)
                << s.error().display();
            EXPECT_EQ(control_plane().requests_to(a.name).size(), before + 1) << a.name;
        }
        // Any JSON value will do.
        control_plane().script(a.name, Json::array({Json{{"status", 200}, {"raw", "null"}}}));
        Status s = a.call(client_);
        EXPECT_TRUE(s.ok()) << a.name << ": " << s.error().display();
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ClientTest, BodiesEndWithTheJobIdAndPlainPathsCarryNone) {
    // The fake wants "job_id" last; this one body is sent where the caller put it.
    control_plane().script("fail", Json::parse(R"([{"unchecked": true}])"));
    // The caller's "other" is overwritten with the client's own "job-1", but the key keeps its
    // place at the front. A body without the key gets it appended, as the second request shows.
    Json with_id = Json::parse(R"({"job_id": "other", "error": "boom"})");
    ASSERT_TRUE(run_coro(post_import_job_action(client_, "fail", with_id, false)).ok());
    ASSERT_TRUE(run_coro(report_import_job_failure(client_, "it broke")).ok());
    auto fails = control_plane().requests_to("fail");
    ASSERT_EQ(fails.size(), 2u);
    EXPECT_EQ(fails[0]["body"], R"({"job_id":"job-1","error":"boom"})");
    EXPECT_EQ(fails[1]["body"], R"({"error":"it broke","job_id":"job-1"})");
    EXPECT_EQ(control_plane().requests_to("claim")[0]["body"], R"({"job_id":"job-1"})");

    // Keys go out in the order they were given, "b" before "a", and no job_id is added.
    ASSERT_TRUE(run_coro(post_control_plane_path(client_, "/api/snapshot", Json{{"b", 1}, {"a", 2}})).ok());
    EXPECT_EQ(control_plane().requests_to("snapshot")[0]["body"], R"({"b":1,"a":2})");

    // An array has no place for a job_id, so the call is refused before anything is sent, which is
    // why no "events" request is seen.
    auto bad = run_coro(post_import_job_action(client_, "events", Json::array(), false));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Control-plane request for events must be a JSON object");
    EXPECT_TRUE(control_plane().requests_to("events").empty());
}

TEST_F(ClientTest, EventsCarryOneEventWithNullsForAbsentValues) {
    // The absent project, run name and data must appear as explicit nulls. Leaving the keys out
    // would change the body, which is compared as exact text.
    ASSERT_TRUE(run_coro(post_import_job_event(client_, "info", "job", std::nullopt, std::nullopt, "Job claimed",
                                               std::nullopt))
                    .ok());
    ASSERT_TRUE(run_coro(post_import_job_event(client_, "warning", "run", "P", "r1", "m", Json{{"k", 1}})).ok());
    auto ev = control_plane().requests_to("events");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["body"],
              R"({"events":[{"level":"info","scope":"job","sourceProject":null,"runName":null,"message":"Job claimed","data":null}],"job_id":"job-1"})");
    EXPECT_EQ(ev[1]["body"],
              R"({"events":[{"level":"warning","scope":"run","sourceProject":"P","runName":"r1","message":"m","data":{"k":1}}],"job_id":"job-1"})");
}

TEST_F(ClientTest, HeadersComeInOrderAndEmptyAccessVariablesSendNone) {
    struct Case {
        const char* id;
        const char* secret;
        std::vector<std::string> expected;
    };
    // A null pointer means the variable is unset, an empty string that it is set but empty; in
    // both cases its header is left out. Each variable counts by itself, so a secret without an id
    // is still sent.
    const std::vector<Case> cases = {
        {"cf-id", "cf-secret", {"CF-Access-Client-Id: cf-id", "CF-Access-Client-Secret: cf-secret",
                                std::string("Authorization: Bearer ") + kExecutorKey}},
        {"", "cf-secret", {"CF-Access-Client-Secret: cf-secret", std::string("Authorization: Bearer ") + kExecutorKey}},
        {"cf-id", "", {"CF-Access-Client-Id: cf-id", std::string("Authorization: Bearer ") + kExecutorKey}},
        {nullptr, nullptr, {std::string("Authorization: Bearer ") + kExecutorKey}},
    };
    for (const auto& c : cases) {
        // The variables matter only while the client is built: they are unset again before the
        // heartbeat goes out, and the headers must still carry their values. Unsetting them also
        // keeps them from reaching later cases.
        c.id ? ::setenv("CF_ACCESS_CLIENT_ID", c.id, 1) : ::unsetenv("CF_ACCESS_CLIENT_ID");
        c.secret ? ::setenv("CF_ACCESS_CLIENT_SECRET", c.secret, 1) : ::unsetenv("CF_ACCESS_CLIENT_SECRET");
        // Trailing slashes of the base give one "/" before "api".
        auto built = build_control_plane_client(control_plane().url() + "///", "job-1", kExecutorKey);
        ::unsetenv("CF_ACCESS_CLIENT_ID");
        ::unsetenv("CF_ACCESS_CLIENT_SECRET");
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built->base_url, control_plane().url());
        auto before = control_plane().requests().size();
        ASSERT_TRUE(heartbeat(*built).ok());
        auto all = control_plane().requests();
        ASSERT_EQ(all.size(), before + 1);
        const Json& req = all.back();
        EXPECT_EQ(req["path"], "/api/internal/wandb/import-job/heartbeat");
        // Only the access and authorization headers are gathered, in the order they arrived, so
        // other headers of the request do not disturb the comparison.
        std::vector<std::string> seen;
        for (const auto& h : req["headers"]) {
            std::string name = h[0];
            if (name.rfind("CF-Access", 0) == 0 || name == "Authorization")
                seen.push_back(name + ": " + h[1].get<std::string>());
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(ClientTest, ACheckpointThatFailsWarnsAndSaysSo) {
    DiscoveredRun run;
    run.source_project = "P";
    run.run.name = "r1";
    // A 404 is not retried, so the one warning expected below is the checkpoint's own and not a
    // retry notice.
    control_plane().script("update-run", Json::array({404}));
    bool ok = run_coro(checkpoint_run_progress(client_, run, "ext-1", "media", ImportRunProgress{}));
    EXPECT_FALSE(ok);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("failed to checkpoint media progress for run r1: Control-plane POST update-run failed (404 Not Found)", 0), 0u)
        << w[0];
    // The scripted 404 is used up, so the same checkpoint now gets through and reports true.
    EXPECT_TRUE(run_coro(checkpoint_run_progress(client_, run, "ext-1", "media", ImportRunProgress{})));
}

TEST_F(ClientTest, CancelledProgressIsPostedAndItsFailureOnlyWarns) {
    DiscoveredRun run;
    run.source_project = "P";
    run.run.name = "r1";
    // This call gives no result to check, so the test reads the request and the warnings instead.
    // The values map by position: 2 and 1 are segments discovered and completed, the two zeros are
    // media, and 7 is the current step.
    run_coro(checkpoint_cancelled_progress(client_, run, "ext-1", ImportRunProgress{2, 1, 0, 0, 7}));
    auto updates = control_plane().requests_to("update-run");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["body"],
              R"({"source_project":"P","source_run_name":"r1","status":"cancelled","velmora_external_id":"ext-1","segments_discovered":2,"segments_completed":1,"media_discovered":0,"media_completed":0,"current_step":7,"job_id":"job-1"})");
    EXPECT_TRUE(warnings().empty());

    // As a 409 is not retried, the failure leaves exactly one warning, which names the run and the
    // reason.
    control_plane().script("update-run", Json::array({409}));
    run_coro(checkpoint_cancelled_progress(client_, run, "ext-1", ImportRunProgress{}));
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("failed to checkpoint cancelled progress for run r1: Control-plane POST update-run failed (409 Conflict)", 0), 0u)
        << w[0];
}

}  // namespace
}  // namespace velmora::testing
