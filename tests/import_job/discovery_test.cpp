// Run discovery against the fake W&B and the fake control plane: the name
// filter, the per-page order, lookups and their decisions, registration,
// the summary events, cancellation and a W&B that repeats its cursor.
#include <functional>

#include "export_wandb/wandb_test_support.hpp"
#include "import_job/discovery.hpp"
#include "import_job/import_job_test_support.hpp"
#include "import_wandb/imported_run_id.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// The fake is started on first use and then shared by the tests of this program, so what it holds
// outlives a test; SetUp resets it for that reason.
FakeWandbProcess& wandb() {
    static FakeWandbProcess f;
    return f;
}

// Gives a finished run with 10 history lines and 3 files. Entries in `extra` are applied last and
// replace a default of the same name, so a test states only what it cares about. The node id is
// "node-" plus the name, which the tests use again to work out the expected external id.
Json node(const std::string& name, const std::string& created, Json extra = Json::object()) {
    Json n = {{"id", "node-" + name}, {"name", name}, {"displayName", "Run " + name}, {"state", "finished"},
              {"createdAt", created}, {"config", "{}"}, {"summaryMetrics", "{}"}, {"historyLineCount", 10},
              {"tags", Json::array()}, {"fileCount", 3}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
}

// A Runs reply of W&B with these nodes; cursors "<prefix>0".. per edge.
Json runs_page(const std::vector<Json>& nodes, bool has_next, const std::string& prefix) {
    // The cursor of edge i is the prefix plus i, so a page of two nodes with prefix "one" has
    // "one0" and "one1". Two pages with the same prefix and length end on the same cursor, which
    // the repeated-cursor test relies on.
    Json edges = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Json n = nodes[i];
        n["files"] = {{"edges", Json::array()}, {"pageInfo", {{"hasNextPage", false}}}};
        edges.push_back({{"cursor", prefix + std::to_string(i)}, {"node", n}});
    }
    return {{"project", {{"runs", {{"edges", edges}, {"pageInfo", {{"hasNextPage", has_next}}}}}}}};
}

class DiscoveryTest : public ControlPlaneTest {
protected:
    // The W&B client gets a manual clock of its own, apart from the control-plane client's, so a
    // test can replace one without touching the other.
    void SetUp() override {
        ControlPlaneTest::SetUp();
        wandb().reset();
        wandb_client_ = new_wandb_client(wandb().url(), kWandbKey);
        wandb_client_.clock = std::make_shared<ManualClock>();
        config_.entity = "E";
        config_.projects = {"P"};
    }

    // Runs the whole of discovery with the fixture's present settings. Tests change `config_`,
    // `cancel_` or the scripts first and then call this.
    Result<std::vector<DiscoveredRun>> plan() {
        return run_coro(plan_import_job_runs(client_, wandb_client_, config_, cancel_));
    }
    static std::vector<std::string> names(const std::vector<DiscoveredRun>& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r.run.name);
        return out;
    }
    // The runs of every request to `action`, one list per request.
    std::vector<std::vector<std::string>> run_names_sent(const std::string& action) {
        // Keeping one inner list per request lets tests check how runs were split into requests as
        // well as their order.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : control_plane().requests_to(action)) {
            std::vector<std::string> n;
            for (const auto& run : r["json"]["runs"]) n.push_back(run["sourceRunName"]);
            out.push_back(n);
        }
        return out;
    }
    std::vector<Json> job_events() {
        std::vector<Json> out;
        const Json state = control_plane().state();
        for (const auto& e : state["events"]) out.push_back(e["event"]);
        return out;
    }
    // After each test, the bodies still recorded by the control plane are searched for the W&B
    // key, which must not be passed on. This has to come before the base class's tear-down, while
    // the fake can still be asked.
    void TearDown() override {
        for (const auto& r : control_plane().requests())
            EXPECT_EQ(r["body"].get<std::string>().find(kWandbKey), std::string::npos);
        ControlPlaneTest::TearDown();
    }

    WandbClient wandb_client_;
    ClaimedJobConfig config_;
    // Discovery is handed this same flag, so a test can raise it while discovery is under way.
    JobFlag cancel_ = new_job_flag();
};

TEST_F(DiscoveryTest, NameFilterAndPerPageOrder) {
    // The runs are added out of order on purpose. "a" and "c" share a creation date, so their
    // order shows that the name breaks the tie.
    for (const auto& n : {node("b", "2024-01-02"), node("c", "2024-01-01"), node("a", "2024-01-01"),
                          node("d", "2024-01-03")})
        wandb().add_run("E", "P", n);
    struct Case {
        // No filter and an empty filter mean different things: without one all runs are taken,
        // with an empty list none are.
        std::optional<std::vector<std::string>> filter;
        std::vector<std::string> expected;
    };
    // In the second case "C" matches nothing, as names are compared with their case, and "x"
    // exists nowhere and is simply ignored. The result follows the page's order, "c" before "b",
    // not the order of the filter.
    const std::vector<Case> cases = {
        {std::nullopt, {"a", "c", "b", "d"}},
        {std::vector<std::string>{"b", "C", "c", "x"}, {"c", "b"}},
        {std::vector<std::string>{}, {}},
    };
    for (const auto& c : cases) {
        control_plane().reset();
        control_plane().add_job("job-1");
        claim_ok();
        config_.runNames = c.filter;
        auto runs = plan();
        ASSERT_TRUE(runs.ok()) << runs.error().display();
        EXPECT_EQ(names(*runs), c.expected);
        // With no run left after the filter, neither a lookup nor a registration is sent, not even
        // one with an empty list.
        if (c.expected.empty()) {
            EXPECT_TRUE(control_plane().requests_to("lookup-existing-runs").empty());
            EXPECT_TRUE(control_plane().requests_to("upsert-runs").empty());
            continue;
        }
        EXPECT_EQ(run_names_sent("lookup-existing-runs"), std::vector<std::vector<std::string>>{c.expected});
        EXPECT_EQ(run_names_sent("upsert-runs"), std::vector<std::vector<std::string>>{c.expected});
    }
}

TEST_F(DiscoveryTest, LookupAndUpsertCarryTheRunsValues) {
    // The empty display name is there for the fallback: the registration below must carry the
    // run's name "a" instead.
    wandb().add_run("E", "P", node("a", "2024-01-01", {{"displayName", ""}, {"state", "running"}, {"historyLineCount", 42}}));
    auto runs = plan();
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    const std::string id = imported_run_id("E", "node-a");
    EXPECT_EQ((*runs)[0].external_id, id);
    EXPECT_EQ((*runs)[0].source_project, "P");
    EXPECT_FALSE((*runs)[0].retry_failed_import || (*runs)[0].replace_existing_import);
    auto lookup = control_plane().requests_to("lookup-existing-runs");
    ASSERT_EQ(lookup.size(), 1u);
    // The compact text is compared whole, so the order of the keys and the null tail step are part
    // of what is checked.
    EXPECT_EQ(json_compact(lookup[0]["json"]["runs"][0]),
              R"({"sourceProject":"P","sourceRunName":"a","sourceNodeId":"node-a","velmoraExternalId":")" + id +
                  R"(","state":"running","historyLineCount":42,"historyTailStep":null})");
    auto upsert = control_plane().requests_to("upsert-runs");
    ASSERT_EQ(upsert.size(), 1u);
    // The run is "running" at W&B but is registered as "queued": this status is that of the
    // import, not of the source run. The counters start at zero, while the line and file counts
    // come from W&B.
    EXPECT_EQ(json_compact(upsert[0]["json"]["runs"][0]),
              R"({"sourceProject":"P","sourceRunName":"a","sourceNodeId":"node-a","displayName":"a","status":"queued","velmoraExternalId":")" +
                  id +
                  R"(","segmentsDiscovered":0,"segmentsCompleted":0,"mediaDiscovered":0,"mediaCompleted":0,"currentStep":0,"historyLineCount":42,"fileCount":3,"mediaProbe":"absent","sampledMediaTypes":[]})");
    // Nothing was skipped, replaced or retried, so no summary event is sent; a count of zero is
    // not reported.
    EXPECT_TRUE(job_events().empty());
    bool logged = false;
    for (const auto& l : logs()) logged |= l == "INFO discovered 1 runs for import job";
    EXPECT_TRUE(logged);
}

TEST_F(DiscoveryTest, DecisionsAreAppliedCountedAndReported) {
    for (const auto& n : {node("r1", "1"), node("r2", "2"), node("r3", "3"), node("r4", "4")})
        wandb().add_run("E", "P", n);
    for (const auto& n : {node("s1", "1")}) wandb().add_run("E", "Q", n);
    config_.projects = {"P", "Q"};
    // r1 to r3 and s1 each get a decision with an old id, and r4 gets none. That covers the three
    // decisions and a run the control plane does not know, spread over two projects.
    control_plane().decide("P", "r1", "skip_up_to_date", "old_r1");
    control_plane().decide("P", "r2", "retry_failed", "old_r2");
    control_plane().decide("P", "r3", "replace_existing", "old_r3");
    control_plane().decide("Q", "s1", "skip_up_to_date", "old_s1");
    auto runs = plan();
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    ASSERT_EQ(names(*runs), (std::vector<std::string>{"r2", "r3", "r4"}));
    // A retried or replaced run goes on under the id it already had, and is registered with it
    // too. Only r4 keeps the id worked out from the entity and its node.
    EXPECT_EQ((*runs)[0].external_id, "old_r2");
    EXPECT_TRUE((*runs)[0].retry_failed_import);
    EXPECT_FALSE((*runs)[0].replace_existing_import);
    EXPECT_EQ((*runs)[1].external_id, "old_r3");
    EXPECT_TRUE((*runs)[1].replace_existing_import);
    EXPECT_EQ((*runs)[2].external_id, imported_run_id("E", "node-r4"));
    // Q's only run is up to date: looked up, never registered.
    EXPECT_EQ(run_names_sent("lookup-existing-runs"),
              (std::vector<std::vector<std::string>>{{"r1", "r2", "r3", "r4"}, {"s1"}}));
    EXPECT_EQ(run_names_sent("upsert-runs"), (std::vector<std::vector<std::string>>{{"r2", "r3", "r4"}}));
    auto upserted = control_plane().requests_to("upsert-runs")[0]["json"]["runs"];
    EXPECT_EQ(upserted[0]["velmoraExternalId"], "old_r2");
    auto events = job_events();
    // The counts run over the whole discovery, not per project: r1 of P and s1 of Q give a single
    // event saying 2. The events come in a fixed order: skipped, replaced, retried.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json_compact(events[0]),
              R"x({"level":"info","scope":"job","sourceProject":null,"runName":null,"message":"Skipped 2 already imported up-to-date run(s)","data":{"skippedFreshRuns":2}})x");
    EXPECT_EQ(events[1]["message"], "Replacing 1 already imported run(s) with newer W&B data from W&B.");
    EXPECT_EQ(events[1]["data"], (Json{{"staleImportedRuns", 1}}));
    EXPECT_EQ(events[2]["message"], "Retrying 1 previously failed partial import(s)");
    EXPECT_EQ(events[2]["data"], (Json{{"retriedFailedRuns", 1}}));
}

TEST_F(DiscoveryTest, PagesKeepTheirOrderAndBigPagesAreLookedUpInChunks) {
    // Page 1 of W&B holds 150 runs (more than W&B should send), page 2 two
    // runs created before all of them.
    std::vector<Json> big, small;
    // The runs are listed newest first, r149 down to r000, so the page has to be sorted. The
    // numbers are padded to three digits to make text order and number order agree.
    for (int i = 0; i < 150; ++i) big.push_back(node(fmt::format("r{:03}", 149 - i), fmt::format("2024-02-{:03}", 149 - i)));
    small = {node("z", "2023"), node("y", "2023")};
    wandb().script("graphql:Runs", json_compact(Json::array({{{"data", runs_page(big, true, "a")}},
                                                              {{"data", runs_page(small, false, "b")}}})));
    auto runs = plan();
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    auto n = names(*runs);
    ASSERT_EQ(n.size(), 152u);
    // Sorting stops at the page's edge: "y" and "z" are older than r000 but still come after r149,
    // because their page arrived later.
    EXPECT_EQ(n[0], "r000");
    EXPECT_EQ(n[149], "r149");
    EXPECT_EQ(n[150], "y");
    EXPECT_EQ(n[151], "z");
    auto lookups = run_names_sent("lookup-existing-runs");
    // Page 1 is looked up as 100 and 50 runs and page 2 as 2, which makes three requests. A chunk
    // is not filled up with runs of the next page.
    ASSERT_EQ(lookups.size(), 3u);
    EXPECT_EQ(lookups[0].size(), 100u);
    EXPECT_EQ(lookups[0][0], "r000");
    EXPECT_EQ(lookups[1].size(), 50u);
    EXPECT_EQ(lookups[1][0], "r100");
    auto upserts = run_names_sent("upsert-runs");
    // Registration is not split the way lookups are: all 150 runs of page 1 go in one request.
    ASSERT_EQ(upserts.size(), 2u);
    EXPECT_EQ(upserts[0].size(), 150u);
    EXPECT_EQ(upserts[1], (std::vector<std::string>{"y", "z"}));
}

TEST_F(DiscoveryTest, AnEmptyPageEndsItsProject) {
    wandb().add_run("E", "Q", node("q1", "1"));
    config_.projects = {"P", "Q"};
    // The page claims that more follow but has no edge, and so no cursor to go on from. Discovery
    // must leave P there and still list Q.
    wandb().script("graphql:Runs", json_compact(Json::array({{{"data", runs_page({}, true, "a")}}})));
    auto runs = plan();
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    EXPECT_EQ(names(*runs), (std::vector<std::string>{"q1"}));
}

TEST_F(DiscoveryTest, ALookupReplyOfTheWrongLengthFailsDiscovery) {
    for (int i = 0; i < 100; ++i) wandb().add_run("E", "P", node(fmt::format("r{:03}", i), "1"));
    // One result too few means that results can no longer be paired with runs by position. The
    // whole reply is refused, and no run is registered on the strength of it.
    control_plane().script("lookup-existing-runs",
                           Json::array({{{"status", 200}, {"body", Json(std::vector<Json>(99, nullptr))}}}));
    auto runs = plan();
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().display(), "Control-plane lookup-existing-runs returned 99 results for 100 requested runs");
    EXPECT_TRUE(control_plane().requests_to("upsert-runs").empty());
}

TEST_F(DiscoveryTest, AnIdThatIsNotPlainFailsDiscovery) {
    wandb().add_run("E", "P", node("r1", "1"));
    // The old id comes back in the lookup reply. The error must name the entry and the field, but
    // must not repeat the value itself.
    control_plane().decide("P", "r1", "retry_failed", "../x");
    auto runs = plan();
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().display().rfind("Invalid control-plane response for lookup-existing-runs: entry 0: invalid "
                                           "value for field `externalId`",
                                           0),
              0u)
        << runs.error().display();
    EXPECT_EQ(runs.error().display().find("../x"), std::string::npos);
}

TEST_F(DiscoveryTest, ACursorGivenTwiceEndsDiscoveryNamingTheProject) {
    // The last cursors are "one0", "two0" and "one0" again. Comparing with the previous page alone
    // would miss this, so the cursors already seen in the project have to be remembered.
    std::vector<Json> p1 = {node("a", "1")}, p2 = {node("b", "1")}, p3 = {node("c", "1")};
    // Page 3 hands back page 1's cursor: without the check this pages for ever.
    wandb().script("graphql:Runs", json_compact(Json::array({{{"data", runs_page(p1, true, "one")}},
                                                              {{"data", runs_page(p2, true, "two")}},
                                                              {{"data", runs_page(p3, true, "one")}}})));
    auto runs = plan();
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().display(),
              "W&B returned a page cursor it had already given while listing the runs of project P");
    // The pages before the repeat were registered as they came and stay registered. "c", on the
    // page that repeats the cursor, is not.
    EXPECT_EQ(run_names_sent("upsert-runs"), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

TEST_F(DiscoveryTest, WandbFailuresAndControlPlaneFailuresEndDiscovery) {
    wandb().add_run("E", "P", node("a", "1"));
    // Four failures use up the first request and its three retries, so the listing itself fails
    // and the control plane is not asked about any run.
    wandb().script("graphql:Runs", "[500, 500, 500, 500]");
    auto down = plan();
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(control_plane().requests_to("lookup-existing-runs").empty());

    // The W&B script is used up by now, so the listing works and discovery gets as far as
    // registering. The 404 is not retried and ends it.
    control_plane().script("upsert-runs", Json::array({404}));
    auto refused = plan();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display().rfind("Control-plane POST upsert-runs failed (404 Not Found)", 0), 0u)
        << refused.error().display();
}

TEST_F(DiscoveryTest, ACancellationReturnsTheRunsSoFarAndSaysSoFirst) {
    std::vector<Json> p1 = {node("a", "1"), node("b", "1")}, p2 = {node("c", "1")};
    wandb().script("graphql:Runs", json_compact(Json::array({{{"data", runs_page(p1, true, "one")}},
                                                              {{"data", runs_page(p2, false, "two")}}})));
    // "b" is skipped on page 1 so that there is something to report: the test can then see the
    // cancellation notice come before the summary.
    control_plane().decide("P", "b", "skip_up_to_date", "old_b");
    // The upsert of page 1 needs a retry; the cancellation arrives during
    // its wait.
    control_plane().script("upsert-runs", Json::array({503}));
    auto clock = std::make_shared<HookClock>();
    // The hook fires when the client waits before its retry, which puts the cancellation in the
    // middle of page 1's registration.
    clock->hook = [this](Clock::duration) { cancel_->store(true); };
    client_.clock = clock;
    auto runs = plan();
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    // The interrupted registration is still finished, so "a" is returned. A cancellation is not an
    // error here: the result is ok and holds what was planned before it.
    EXPECT_EQ(names(*runs), (std::vector<std::string>{"a"}));
    // The one lookup is page 1's; page 2 was not looked up.
    EXPECT_EQ(run_names_sent("lookup-existing-runs").size(), 1u);
    auto events = job_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["message"], "Cancellation requested during W&B run discovery; remaining pages will be skipped.");
    EXPECT_EQ(events[0]["data"], Json(nullptr));
    EXPECT_EQ(events[1]["message"], "Skipped 1 already imported up-to-date run(s)");

    // Raised before the start: nothing is fetched at all.
    control_plane().reset();
    control_plane().add_job("job-1");
    claim_ok();
    // The W&B fake is not reset along with the control plane, so its requests are compared with
    // the count before the call.
    auto before = wandb().requests_of("api").size();
    // `cancel_` is still raised from the first half, so this discovery starts out cancelled. It
    // must return an empty list, not an error, without a single request to W&B.
    auto none = plan();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(wandb().requests_of("api").size(), before);
}

}  // namespace
}  // namespace velmora::testing
