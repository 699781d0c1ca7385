// The Axiom event stream: which environment makes a sink, the records'
// layout, and flushes against the fake Axiom.
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "import_job/axiom.hpp"
#include "import_job/import_job_test_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Started on first use and shared by every test in the process, so its recorded requests and
// scripted steps carry over unless SetUp resets them.
FakeProcess& fake_axiom() {
    static FakeProcess f("fake_axiom.py", {"--token", kAxiomToken});
    return f;
}

Json axiom_requests() { return Json::parse(fake_axiom().control("GET", "/_fake/requests", "")); }

// Keys come out in the order Json iterates them. The key order tests rely on that being insertion
// order: "_time", "level", "message", "environment" is not sorted.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Sets the variables of one case and restores "unset" afterwards.
class EnvCase {
public:
    explicit EnvCase(std::vector<std::pair<const char*, const char*>> vars) : vars_(std::move(vars)) {
        // A null pointer removes the variable and an empty string sets it to empty, two cases the
        // sink treats differently for ENVIRONMENT. Variables not listed are left alone.
        for (auto& [k, v] : vars_) v ? ::setenv(k, v, 1) : ::unsetenv(k);
    }
    ~EnvCase() {
        // Everything listed is unset, whatever it held before. Later cases need this: the fourth
        // one does not list ENVIRONMENT and expects "unknown", which works only because the third
        // one's "prod" is gone.
        for (auto& [k, v] : vars_) ::unsetenv(k);
    }

private:
    std::vector<std::pair<const char*, const char*>> vars_;
};

class AxiomTest : public ::testing::Test {
protected:
    void SetUp() override {
        JobLogCapture::instance().clear();
        fake_axiom().control("POST", "/_fake/reset", "");
    }
    // Builds the sink directly from settings, bypassing the environment. Each call gives a
    // separate buffer, and a test can pass a small limit to fill it quickly.
    AxiomHandle sink(std::size_t limit = kAxiomBufferLimit) {
        AxiomSettings s;
        s.base_url = fake_axiom().url();
        s.dataset = "ds";
        s.token = kAxiomToken;
        s.environment = "test";
        s.job_id = "job-1";
        s.buffer_limit = limit;
        return std::make_shared<AxiomLogSink>(std::move(s));
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& l : JobLogCapture::instance().lines())
            if (l.rfind("WARN ", 0) == 0) out.push_back(l.substr(5));
        return out;
    }
    // Every record sent, in arrival order.
    std::vector<Json> events() {
        // Flattens the requests into one list. Requests whose "events" is null add nothing here
        // but still count in axiom_requests, and the failed flush test uses that difference.
        std::vector<Json> out;
        for (const auto& r : axiom_requests())
            if (!r["events"].is_null())
                for (const auto& e : r["events"]) out.push_back(e);
        return out;
    }
    void TearDown() override {
        // Runs after every test of this fixture, so no log line, warnings about failed flushes
        // included, may contain the token.
        for (const auto& l : JobLogCapture::instance().lines()) EXPECT_EQ(l.find(kAxiomToken), std::string::npos) << l;
    }
};

TEST_F(AxiomTest, EnvironmentDecidesWhetherThereIsASink) {
    // The extra slash checks that a trailing one is removed, since the expected base_url is the
    // address without it. The string must outlive `cases`, which keeps only its c_str() pointer.
    const std::string local = fake_axiom().url() + "/";
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool sink;
        std::string environment;
        std::string base_url;
    };
    const std::vector<Case> cases = {
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"ENVIRONMENT", nullptr}}, true, "unknown", "https://api.axiom.co"},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"ENVIRONMENT", ""}}, true, "", "https://api.axiom.co"},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"ENVIRONMENT", "prod"}, {"VELMORA_AXIOM_URL", local.c_str()}},
         true, "prod", fake_axiom().url()},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"VELMORA_AXIOM_URL", "https://axiom.example/"}}, true,
         "unknown", "https://axiom.example"},
        {{{"AXIOM_TOKEN", ""}, {"AXIOM_DATASET", "d"}}, false, "", ""},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", nullptr}}, false, "", ""},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", ""}}, false, "", ""},
        // The token never travels in the clear to another machine.
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"VELMORA_AXIOM_URL", "http://axiom.example"}}, false, "", ""},
        {{{"AXIOM_TOKEN", "t"}, {"AXIOM_DATASET", "d"}, {"VELMORA_AXIOM_URL", "ftp://127.0.0.1"}}, false, "", ""},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the variables are gone again before the next case
        // sets its own.
        EnvCase env(c.env);
        AxiomHandle h = axiom_sink_from_env("job-9");
        ASSERT_EQ(h != nullptr, c.sink) << json_compact(Json(c.env.size()));
        if (!h) continue;
        EXPECT_EQ(h->settings().environment, c.environment);
        EXPECT_EQ(h->settings().base_url, c.base_url);
        EXPECT_EQ(h->settings().job_id, "job-9");
    }
    auto w = warnings();
    // Five cases give no sink but only the two with an unusable address warn. A missing or empty
    // token or dataset just means shipping is off, and stays silent.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "VELMORA_AXIOM_URL not used (plain http is only allowed to a loopback host); Axiom events will not "
                    "be shipped");
}

TEST_F(AxiomTest, RecordsKeepTheirKeyOrderAndMergeDetails) {
    // The extra 900 microseconds check that the time is cut to milliseconds and not rounded, which
    // would give .679.
    EXPECT_EQ(axiom_time(std::chrono::system_clock::time_point(1767323045678ms + 900us)), "2026-01-02T03:04:05.678Z");
    auto s = sink();
    push_axiom_event(s, "info", "plain");
    push_axiom_event(s, "info", "object", Json{{"a", 1}});
    push_axiom_event(s, "warn", "text", Json("why"));
    push_axiom_event(s, "info", "override", Json{{"level", "error"}, {"b", 2}});
    // Takes the records straight from the buffer, so their layout is checked without any request.
    auto [records, dropped] = s->take();
    EXPECT_EQ(dropped, 0u);
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::string> base = {"_time", "level", "message", "environment", "source", "jobId"};
    EXPECT_EQ(keys(records[0]), base);
    std::regex time_form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(records[0]["_time"].get<std::string>(), time_form)) << records[0]["_time"];
    EXPECT_EQ(records[0]["source"], "modal-executor");
    EXPECT_EQ(records[0]["jobId"], "job-1");
    EXPECT_EQ(records[0]["environment"], "test");
    auto with = [&](std::string extra) {
        auto k = base;
        k.push_back(extra);
        return k;
    };
    EXPECT_EQ(keys(records[1]), with("a"));
    // Details that are not an object cannot be merged key by key, so the whole value goes under
    // "detail".
    EXPECT_EQ(keys(records[2]), with("detail"));
    EXPECT_EQ(records[2]["detail"], "why");
    // The details' "level" replaced the value of the existing key without moving it or adding a
    // second one; only "b" is new and goes at the end.
    EXPECT_EQ(keys(records[3]), with("b"));
    EXPECT_EQ(records[3]["level"], "error");
    // No sink: nothing happens, nothing fails.
    push_axiom_event(nullptr, "info", "x");
    run_coro(flush_axiom_events(nullptr));
}

TEST_F(AxiomTest, AFlushSendsOneArrayAndEmptiesTheBuffer) {
    auto s = sink();
    run_coro(flush_axiom_events(s));
    EXPECT_EQ(axiom_requests().size(), 0u);  // nothing buffered, nothing sent
    push_axiom_event(s, "info", "one");
    push_axiom_event(s, "info", "two");
    run_coro(flush_axiom_events(s));
    auto reqs = axiom_requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The last part but one of the path is the dataset name from the settings.
    EXPECT_EQ(reqs[0]["path"], "/v1/datasets/ds/ingest");
    EXPECT_TRUE(Json::parse(reqs[0]["body"].get<std::string>()).is_array());
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["message"], "one");
    EXPECT_EQ(ev[1]["message"], "two");
    run_coro(flush_axiom_events(s));
    // Still one request: the first flush emptied the buffer, so this one had nothing to send.
    EXPECT_EQ(axiom_requests().size(), 1u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AxiomTest, AFailedFlushLosesItsRecordsAndWarns) {
    auto s = sink();
    // Steps are used up one per request: the first gets a 503, the second has its connection
    // closed, and the third finds no step left and is answered normally.
    fake_axiom().control("POST", "/_fake/script", R"({"steps": [503, {"close": true}]})");
    push_axiom_event(s, "info", "lost-1");
    run_coro(flush_axiom_events(s));
    push_axiom_event(s, "info", "lost-2");
    run_coro(flush_axiom_events(s));
    push_axiom_event(s, "info", "kept");
    run_coro(flush_axiom_events(s));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["message"], "kept");
    // Three flushes made three requests, so a failed one is neither retried at once nor sent again
    // along with the next.
    EXPECT_EQ(axiom_requests().size(), 3u);
    auto w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "Axiom flush returned status 503 Service Unavailable");
    // Only the prefix is compared, because the rest is the transport's own error text.
    EXPECT_EQ(w[1].rfind("Axiom flush failed: ", 0), 0u) << w[1];
}

TEST_F(AxiomTest, ConcurrentFlushesSendDisjointRecords) {
    auto s = sink();
    // Holds back the answer to the first request for a second, so the second flush runs while the
    // first is still waiting.
    fake_axiom().control("POST", "/_fake/script", R"({"steps": [{"delay": 1.0}]})");
    for (int i = 0; i < 3; ++i) push_axiom_event(s, "info", fmt::format("first-{}", i));
    // The thread keeps its own copy of the handle. No ASSERT may be placed between here and the
    // join, as its early return would destroy a running thread and end the process.
    std::thread slow([s] { run_coro(flush_axiom_events(s)); });
    // Wait until the first flush has taken its records and is on the wire.
    for (int i = 0; i < 1000 && axiom_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3; ++i) push_axiom_event(s, "info", fmt::format("second-{}", i));
    run_coro(flush_axiom_events(s));
    slow.join();
    // A multiset keeps repeats, so a record sent by both flushes would make the comparison fail,
    // where a set would hide it.
    std::multiset<std::string> seen;
    for (const auto& e : events()) seen.insert(e["message"].get<std::string>());
    EXPECT_EQ(seen, (std::multiset<std::string>{"first-0", "first-1", "first-2", "second-0", "second-1", "second-2"}));
    auto reqs = axiom_requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r["events"].size(), 3u);
}

TEST_F(AxiomTest, AFullBufferDropsAndTheNextFlushSaysHowMany) {
    auto s = sink(3);
    for (int i = 0; i < 5; ++i) push_axiom_event(s, "info", fmt::format("e{}", i));
    run_coro(flush_axiom_events(s));
    auto ev = events();
    // Of five pushes into a buffer of three, e0 to e2 stay and e3 and e4 are dropped, so the
    // newest are lost and not the oldest. The notice about them is sent as a fourth record, beyond
    // the limit.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2]["message"], "e2");
    EXPECT_EQ(ev[3]["message"], "Dropped 2 Axiom events (buffer full)");
    EXPECT_EQ(ev[3]["level"], "warn");
    push_axiom_event(s, "info", "after");
    run_coro(flush_axiom_events(s));
    ev = events();
    // Four records from before plus one: the dropped count was cleared by the first flush, so the
    // notice is not repeated.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[4]["message"], "after");
}

TEST_F(AxiomTest, DiagnosticLevelsOtherThanWarnAndErrorBecomeInfo) {
    auto s = sink();
    // Levels are matched exactly and by case, so "warning" and "ERROR" become info just like
    // "debug".
    for (const char* level : {"warn", "error", "warning", "ERROR", "debug"})
        forward_download_diagnostic_to_axiom(s, DownloadDiagnostic{level, "m", Json{{"url", "u"}}});
    // The callable forwards to the same sink, so its record is the sixth in the same buffer.
    auto diag = axiom_download_diagnostics(s);
    (*diag)(DownloadDiagnostic{"warn", "via sink", Json::object()});
    auto [records, dropped] = s->take();
    std::vector<std::string> levels;
    for (const auto& r : records) levels.push_back(r["level"]);
    EXPECT_EQ(levels, (std::vector<std::string>{"warn", "error", "info", "info", "info", "warn"}));
    EXPECT_EQ(records[0]["url"], "u");
    forward_download_diagnostic_to_axiom(nullptr, DownloadDiagnostic{"warn", "m", Json::object()});
}

}  // namespace
}  // namespace velmora::testing
