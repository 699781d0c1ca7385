#include "import_wandb/clickhouse_client.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "async/task_set.hpp"
#include "import_wandb/fake_clickhouse_process.hpp"

namespace velmora {
namespace {

using testing::FakeClickHouseProcess;
using testing::run_coro;
using namespace std::chrono_literals;

ClickHouseInsertName test_insert_name() { return {clickhouse_attempt_prefix("sk", "a1"), "p"}; }

// ---- configuration -------------------------------------------------------

class ClickHouseEnv : public ::testing::Test {
protected:
    static constexpr const char* kVars[] = {"CLICKHOUSE_URL", "CLICKHOUSE_USER", "CLICKHOUSE_PASSWORD",
                                            "CLICKHOUSE_DATABASE", "JOB_CH_URL", "JOB_CH_USER", "JOB_CH_PASSWORD",
                                            "JOB_CH_DATABASE"};
    void SetUp() override {
        for (auto* v : kVars) ::unsetenv(v);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(ClickHouseEnv, MissingVariablesAreNamedInOrderWithTheHint) {
    ::setenv("CLICKHOUSE_URL", "http://127.0.0.1:8123", 1);
    ::setenv("CLICKHOUSE_PASSWORD", "", 1);  // empty is accepted
    auto c = clickhouse_config_from_env();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().display(),
              "Missing ClickHouse env vars: CLICKHOUSE_USER, CLICKHOUSE_DATABASE. Run with: bunx dotenvx run -f "
              ".env.convex_<staging|prod> -- velmora import wandb ...");
    ::setenv("CLICKHOUSE_USER", "u", 1);
    ::setenv("CLICKHOUSE_DATABASE", "d", 1);
    c = clickhouse_config_from_env();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->password, "");
    EXPECT_EQ(c->database, "d");
}

TEST_F(ClickHouseEnv, JobPrefixLosesTrailingUnderscores) {
    for (auto* v : {"JOB_CH_USER", "JOB_CH_PASSWORD", "JOB_CH_DATABASE"}) ::setenv(v, v, 1);
    ::setenv("JOB_CH_URL", "https://job-ch.invalid:8443", 1);
    auto a = clickhouse_config_for_job("JOB_CH__");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->url, "https://job-ch.invalid:8443");
    EXPECT_EQ(a->database, "JOB_CH_DATABASE");
    ::unsetenv("JOB_CH_URL");
    auto b = clickhouse_config_for_job("JOB_CH");
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().display().find("JOB_CH_URL. Configure WANDB_IMPORT_CLICKHOUSE_*"), std::string::npos);
}

// A password read is remembered for the rest of the test process, and taken
// out of every later reply text: these tests read one no reply holds.
constexpr const char* kEnvPassword = "env-test-password";

TEST_F(ClickHouseEnv, DatabaseNamesThatWouldBreakOutOfBackticksAreRefused) {
    for (auto* v : {"CLICKHOUSE_URL", "CLICKHOUSE_USER"}) ::setenv(v, "x", 1);
    ::setenv("CLICKHOUSE_PASSWORD", kEnvPassword, 1);
    for (const char* bad : {"db`; DROP TABLE t; --", "db\nx", "db\rx", "db\\", "a\\`b", "db\tx", "db\x7f"}) {
        ::setenv("CLICKHOUSE_DATABASE", bad, 1);
        auto c = clickhouse_config_from_env();
        ASSERT_FALSE(c.ok()) << bad;
        EXPECT_NE(c.error().display().find("CLICKHOUSE_DATABASE"), std::string::npos);
    }
    EXPECT_FALSE(check_clickhouse_database_name(std::string_view("a\0b", 3)).ok());
    EXPECT_FALSE(clickhouse_tsv_insert_query("a`b", "datapoints_raw").ok());
    EXPECT_FALSE(clickhouse_rowbinary_insert_query("a`b", "datapoints_raw").ok());
    EXPECT_TRUE(check_clickhouse_database_name("velmora-prod").ok());
    EXPECT_TRUE(check_clickhouse_database_name("\xc3\xa9t\xc3\xa9 db").ok());
    // The job's scheme names its own variable.
    for (auto* v : {"JOB_CH_URL", "JOB_CH_USER"}) ::setenv(v, "x", 1);
    ::setenv("JOB_CH_PASSWORD", kEnvPassword, 1);
    ::setenv("JOB_CH_DATABASE", "db\\", 1);
    auto job = clickhouse_config_for_job("JOB_CH");
    ASSERT_FALSE(job.ok());
    EXPECT_TRUE(job.error().display().starts_with("Invalid JOB_CH_DATABASE: ")) << job.error().display();
}

TEST_F(ClickHouseEnv, UrlsWithAQueryOrFragmentAreRefused) {
    for (auto* v : {"CLICKHOUSE_USER", "CLICKHOUSE_DATABASE"}) ::setenv(v, "x", 1);
    ::setenv("CLICKHOUSE_PASSWORD", kEnvPassword, 1);
    for (const char* bad : {"http://h:8123/?query=SELECT%201#", "http://h/?x=1", "http://h/#frag", "http://u:pw@h?"}) {
        ::setenv("CLICKHOUSE_URL", bad, 1);
        auto c = clickhouse_config_from_env();
        ASSERT_FALSE(c.ok()) << bad;
        EXPECT_TRUE(c.error().display().starts_with("Invalid CLICKHOUSE_URL: ")) << c.error().display();
        EXPECT_EQ(c.error().display().find("pw"), std::string::npos);
    }
    // Plain http only to a loopback host: the URL carries the password.
    for (const char* good : {"http://127.0.0.1:8123", "https://h/clickhouse/", "http://u:pw@localhost"}) {
        ::setenv("CLICKHOUSE_URL", good, 1);
        EXPECT_TRUE(clickhouse_config_from_env().ok()) << good;
    }
}

TEST(ClickHouseClientLimits, PermitsAndIdleConnectionsFollowConcurrency) {
    struct Case {
        std::uint64_t n;
        std::size_t permits;
        unsigned idle;
    };
    for (auto c : {Case{0, 1, 20}, Case{3, 3, 20}, Case{20, 4, 20}, Case{50, 4, 50}}) {
        auto client = new_clickhouse_client({}, c.n, "org");
        EXPECT_EQ(client.limiter->available(), c.permits) << c.n;
        EXPECT_EQ(client.http.options().max_idle_connections, c.idle) << c.n;
        EXPECT_EQ(client.http.options().total_timeout, std::chrono::seconds(300));
        EXPECT_EQ(client.http.options().connect_timeout, std::chrono::seconds(10));
    }
}

// ---- statements, URLs, ids and rows ----------------------------------------

std::string without_indentation(const std::string& s) {
    std::string out;
    bool line_start = true;
    for (char c : s) {
        if (line_start && c == ' ') continue;
        line_start = c == '\n';
        out += c;
    }
    return out;
}

TEST(ClickHouseStatements, TextsOfTheFourInsertsAndTheDelete) {
    EXPECT_EQ(without_indentation(*clickhouse_tsv_insert_query("db", "datapoints_raw")),
              "INSERT INTO `db`.`datapoints_raw` (org_id, run_id, metric, step, value, wall_time, batch_id, generation)\n"
              "SELECT\n{org_id:String},\nrun_id,\nmetric,\nstep,\nvalue,\n"
              "toDateTime64(if(abs(toFloat64(wall_time)) < 1e15, toDecimal128OrZero(wall_time, 3), "
              "toDecimal128(sign(toFloat64(wall_time)) * 1e15, 3)), 3),\n{batch_id:String},\n"
              "{generation:UInt32}\n"
              "FROM input('run_id String, metric String, step UInt64, value Float64, wall_time String')\n"
              "FORMAT TSV");
    EXPECT_EQ(without_indentation(*clickhouse_rowbinary_insert_query("db", "histograms_raw")),
              "INSERT INTO `db`.`histograms_raw` (org_id, run_id, metric, step, bin_edges, counts, wall_time, batch_id)\n"
              "SELECT\n{org_id:String},\nrun_id,\nmetric,\nstep,\nbin_edges,\ncounts,\n"
              "fromUnixTimestamp64Milli(wall_time_ms),\n{batch_id:String}\n"
              "FROM input('run_id String, metric String, step UInt64, bin_edges Array(Float64), counts Array(UInt64), "
              "wall_time_ms Int64')\nFORMAT RowBinary");
    EXPECT_EQ(clickhouse_delete_generation_query("db", "datapoints_raw"),
              "ALTER TABLE `db`.`datapoints_raw` DELETE WHERE run_id = {run_id:String} AND generation = "
              "{generation:UInt32} SETTINGS mutations_sync = 1");
    auto tsv = clickhouse_tsv_insert_query("db", "foo");
    ASSERT_FALSE(tsv.ok());
    EXPECT_EQ(tsv.error().display(), "Unsupported ClickHouse TSV insert table: foo");
    auto rb = clickhouse_rowbinary_insert_query("db", "foo");
    EXPECT_EQ(rb.error().display(), "Unsupported ClickHouse bulk insert table: foo");
}

TEST(ClickHouseStatements, UrlEncodingAndBatchIds) {
    EXPECT_EQ(clickhouse_url_encode("SELECT 1"), "SELECT%201");
    EXPECT_EQ(clickhouse_url_encode("aZ09-._~{x:y}`\n\xc3\xa9"), "aZ09-._~%7Bx%3Ay%7D%60%0A%C3%A9");
    // Computed independently with Python's hashlib.
    const std::string id = clickhouse_batch_id("direct-tsv", "datapoints_raw", "body");
    EXPECT_EQ(id, "direct-tsv:datapoints_raw:89603acba30bbe386ecb0695d65a4aea5b422c2c934a46f649cff3a739a6ff81");
    EXPECT_NE(id, clickhouse_batch_id("direct-tsv", "histograms_raw", "body"));
}

TEST(ClickHouseRowBinary, ScalarAndHistogramRows) {
    std::string out;
    append_scalar_rowbinary(out, {"r", "m", 1, 0.5, 1000});
    ASSERT_EQ(out.size(), 28u);
    EXPECT_EQ(out.substr(0, 4), std::string("\x01r\x01m", 4));
    EXPECT_EQ(out.substr(4, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(out.substr(12, 8), std::string("\0\0\0\0\0\0\xe0\x3f", 8));  // 0.5
    EXPECT_EQ(out.substr(20, 8), std::string("\xe8\x03\0\0\0\0\0\0", 8));  // 1000

    std::string long_text;
    append_leb128(long_text, 200);
    EXPECT_EQ(long_text, "\xc8\x01");

    std::vector<double> edges{0.0, 1.0};
    std::vector<std::uint64_t> counts{3};
    std::string h;
    append_histogram_rowbinary(h, {"r", "m", 2, &edges, &counts, -1});
    ASSERT_EQ(h.size(), 4u + 8 + 1 + 16 + 1 + 8 + 8);
    EXPECT_EQ(h[12], '\x02');
    EXPECT_EQ(h[29], '\x01');
    EXPECT_EQ(h.substr(38), std::string(8, '\xff'));  // -1 as two's complement
}

TEST(ClickHouseEnvironment, HostsAndDatabases) {
    EXPECT_TRUE(check_clickhouse_environment("http://localhost:8787", "velmora-staging").ok());
    EXPECT_TRUE(check_clickhouse_environment("127.0.0.1:3000/x", "anything").ok());
    EXPECT_TRUE(check_clickhouse_environment("https://app.velmora-staging.dev", "velmora-staging").ok());
    EXPECT_TRUE(check_clickhouse_environment("https://example.org", "velmora-staging").ok());
    EXPECT_TRUE(check_clickhouse_environment("https://app.velmora.dev", "velmora-prod").ok());
    auto bad = check_clickhouse_environment("https://app.velmora.dev/ingest", "velmora-staging");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              "Environment mismatch: CF Worker host `app.velmora.dev` expects ClickHouse database `velmora-prod`, but "
              "CLICKHOUSE_DATABASE is `velmora-staging`.\nThis would send run metadata to one environment and metric "
              "data to another.\nFix: ensure ClickHouse env vars match the target host, or set VELMORA_HOST to "
              "override.");
    // A user and password written into the host are not part of the text.
    auto with_user = check_clickhouse_environment("https://usr:pw5ecret@app.velmora.dev/ingest", "velmora-staging");
    ASSERT_FALSE(with_user.ok());
    EXPECT_EQ(with_user.error().display(), bad.error().display());
}

// ---- against the fake ------------------------------------------------------

struct Harness {
    FakeClickHouseProcess fake;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mu;
    std::vector<std::string> lines;
    ClickHouseClient client;

    explicit Harness(std::uint64_t concurrency = 20, std::string password = "p")
        : client(new_clickhouse_client({fake.url(), "u", std::move(password), "db"}, concurrency, "org 1")) {
        client.clock = clock;
        client.notice = [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
    }
    std::vector<std::chrono::seconds> waits() const {
        std::vector<std::chrono::seconds> out;
        for (auto d : clock->sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return out;
    }
    Status insert(std::string body = "r\tm\t1\t0.5\t1.000\n") {
        return run_coro(insert_clickhouse_tsv(client, "datapoints_raw", std::move(body), 4, "a1", test_insert_name()));
    }
};

using secs = std::vector<std::chrono::seconds>;
constexpr std::string_view kPrefix = "ClickHouse insert into `datapoints_raw`";

TEST(ClickHouseWrites, RowsLandWithParametersAndTheBatchId) {
    Harness h;
    const std::string body = "run\\t1\tloss\\nx\t3\tnan\t1700000000.250\nrun\\t1\tacc\t4\t-inf\t1700000001.000\n";
    ASSERT_TRUE(h.insert(body).ok());
    ASSERT_TRUE(run_coro(delete_clickhouse_generation(h.client, "datapoints_raw", "other", 4)).ok());
    Json state = h.fake.state();
    const Json& rows = state["rows"]["datapoints_raw"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["run_id"], "run\t1");
    EXPECT_EQ(rows[0]["metric"], "loss\nx");
    EXPECT_EQ(rows[0]["org_id"], "org 1");
    EXPECT_EQ(rows[0]["generation"], 4);
    EXPECT_EQ(rows[0]["wall_time_ms"], 1700000000250);
    EXPECT_EQ(rows[0]["batch_id"], clickhouse_batch_id("direct-tsv", "datapoints_raw", body));
    Json reqs = h.fake.requests();
    EXPECT_EQ(reqs[0]["query"]["param_generation"], "4");
    // Texts travel percent-encoded with upper-case hex, the generation plain.
    const std::string target = reqs[0]["target"].get<std::string>();
    EXPECT_TRUE(target.starts_with("/?query=INSERT%20INTO%20%60db%60.%60datapoints_raw%60")) << target;
    EXPECT_NE(target.find("%0ASELECT%0A"), std::string::npos);
    EXPECT_NE(target.find("&param_org_id=org%201&param_batch_id=direct-tsv%3Adatapoints_raw%3A"), std::string::npos);
    // Then the insert's bound on the server and its name, the try last.
    EXPECT_TRUE(target.ends_with("&param_generation=4&insert_deduplication_token=" +
                                 clickhouse_url_encode(clickhouse_batch_id("direct-tsv", "datapoints_raw", body)) +
                                 "%3A4%3Aa1&max_execution_time=300&timeout_overflow_mode=throw&async_insert=0"
                                 "&distributed_foreground_insert=1&query_id=sk%2Fa1%2Fp%2F0"))
        << target;
    bool found = false;
    for (const auto& [n, v] : reqs[0]["headers"].items()) found |= v[0] == "Content-Type" && v[1] == "text/tab-separated-values";
    EXPECT_TRUE(found);

    // The delete of the same run and generation removes both rows.
    ASSERT_TRUE(run_coro(delete_clickhouse_generation(h.client, "datapoints_raw", "run\t1", 4)).ok());
    EXPECT_TRUE(h.fake.state()["rows"]["datapoints_raw"].empty());
    EXPECT_TRUE(h.lines.empty());
}

TEST(ClickHouseWrites, AResumedRunLosesTheRowsOfBothGenerations) {
    Harness h;
    // An attempt under generation 3 was interrupted after its insert; the
    // rerun registered again and got 4. Rows of another run stay.
    ASSERT_TRUE(run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "sk\tm\t1\t1\t1.000\n", 3, "a1", test_insert_name())).ok());
    ASSERT_TRUE(run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "sk\tm\t2\t1\t1.000\n", 4, "a1", test_insert_name())).ok());
    ASSERT_TRUE(
        run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "other\tm\t1\t1\t1.000\n", 3, "a1", test_insert_name())).ok());
    ASSERT_TRUE(run_coro(delete_clickhouse_generations(h.client, "datapoints_raw", "sk", {3, 4, 4})).ok());
    Json rows = h.fake.state()["rows"]["datapoints_raw"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["run_id"], "other");
    EXPECT_EQ(h.fake.state()["deletes"].size(), 2u);  // the repeated generation is deleted once

    h.fake.script("delete", "[400]");
    EXPECT_FALSE(run_coro(delete_clickhouse_generations(h.client, "datapoints_raw", "sk", {1, 2})).ok());
    EXPECT_EQ(h.fake.state()["deletes"].size(), 2u);  // stopped at the first failure
}

TEST(ClickHouseWrites, ARerunUnderTheSameGenerationLandsAfterItsDelete) {
    Harness h;
    const std::string body = "sk\tm\t1\t1\t1.000\n";
    auto insert = [&](std::string_view attempt) {
        return run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", body, 1, attempt, test_insert_name())).ok();
    };
    // The same insert again within one attempt (an answer lost) is kept once.
    ASSERT_TRUE(insert("a1"));
    ASSERT_TRUE(insert("a1"));
    EXPECT_EQ(h.fake.state()["rows"]["datapoints_raw"].size(), 1u);
    // A rerun handed the same generation deletes the rows, then sends the
    // same body: it lands, though the server remembers the first token.
    ASSERT_TRUE(run_coro(delete_clickhouse_generation(h.client, "datapoints_raw", "sk", 1)).ok());
    ASSERT_TRUE(insert("a2"));
    EXPECT_EQ(h.fake.state()["rows"]["datapoints_raw"].size(), 1u);

    const std::string one = new_clickhouse_attempt_id();
    EXPECT_EQ(one.size(), 32u);
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos) << one;
    EXPECT_NE(one, new_clickhouse_attempt_id());
}

TEST(ClickHouseWrites, AGenerationIsDeletedOnlyWhenTheTableHoldsRowsOfIt) {
    Harness h;
    auto deletes = [&] { return h.fake.state()["deletes"].size(); };
    // Rows of the run under another generation, and of another run under
    // this one, do not count.
    ASSERT_TRUE(run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "sk\tm\t1\t1\t1.000\n", 3, "a1", test_insert_name())).ok());
    ASSERT_TRUE(run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "o\tm\t1\t1\t1.000\n", 4, "a1", test_insert_name())).ok());
    EXPECT_EQ(*run_coro(clickhouse_generation_has_rows(h.client, "datapoints_raw", "sk", 4)), false);
    ASSERT_TRUE(run_coro(delete_clickhouse_generation_if_present(h.client, "datapoints_raw", "sk", 4)).ok());
    EXPECT_EQ(deletes(), 0u);
    ASSERT_TRUE(run_coro(insert_clickhouse_tsv(h.client, "datapoints_raw", "sk\tm\t2\t1\t1.000\n", 4, "a1", test_insert_name())).ok());
    EXPECT_EQ(*run_coro(clickhouse_generation_has_rows(h.client, "datapoints_raw", "sk", 4)), true);
    ASSERT_TRUE(run_coro(delete_clickhouse_generation_if_present(h.client, "datapoints_raw", "sk", 4)).ok());
    EXPECT_EQ(deletes(), 1u);
    EXPECT_EQ(h.fake.state()["rows"]["datapoints_raw"].size(), 2u);
    // The run id and the generation travel as parameters, never in the text.
    const Json reqs = h.fake.requests();
    const Json& read = reqs[2];
    EXPECT_EQ(read["query"]["query"],
              "SELECT count() FROM (SELECT 1 FROM `db`.`datapoints_raw` WHERE run_id = {run_id:String} AND "
              "generation = {generation:UInt32} LIMIT 1)");
    EXPECT_EQ(read["query"]["param_run_id"], "sk");
    EXPECT_EQ(read["query"]["param_generation"], "4");

    // A failed read deletes nothing and says what failed.
    h.fake.script("presence", "[400]");
    Status failed = run_coro(delete_clickhouse_generation_if_present(h.client, "datapoints_raw", "sk", 3));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().display().starts_with("ClickHouse row check of `datapoints_raw` error 400"))
        << failed.error().display();
    EXPECT_EQ(deletes(), 1u);
}

TEST(ClickHouseStatements, ARowCheckReplyIsOneCountOfZeroOrOne) {
    for (auto [text, present] : {std::pair{"0", false}, {"0\n", false}, {"1", true}, {"1\n", true}}) {
        auto got = parse_clickhouse_presence_reply(text);
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_EQ(*got, present) << text;
    }
    // An empty or garbled reply is never read as "no rows": that would
    // leave an earlier attempt's rows beside the new ones.
    for (std::string_view text : {"", "\n", "2\n", "01", "1\n\n", " 1", "true", "1\t0\n"}) {
        auto got = parse_clickhouse_presence_reply(text);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_TRUE(got.error().display().starts_with("unexpected reply to a row check: ")) << text;
    }
}

TEST(ClickHouseWrites, EmptyBodyAndUnsupportedTableSendNothing) {
    Harness h;
    EXPECT_TRUE(h.insert("").ok());
    auto bad = run_coro(insert_clickhouse_tsv(h.client, "foo", "x\n", 1, "a1", test_insert_name()));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Unsupported ClickHouse TSV insert table: foo");
    EXPECT_EQ(h.fake.requests().size(), 0u);
}

TEST(ClickHouseWrites, RowBinaryInsertCarriesTheCallersBatchId) {
    Harness h;
    std::string body;
    append_scalar_rowbinary(body, {"r", "m", 7, 2.5, 1234});
    const std::string id = clickhouse_batch_id(kDirectRowBinaryTag, "datapoints_raw", body);
    ASSERT_TRUE(run_coro(insert_clickhouse_rowbinary(h.client, "datapoints_raw", body, id, "a1", test_insert_name())).ok());
    Json rows = h.fake.state()["rows"]["datapoints_raw"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["step"], 7);
    EXPECT_EQ(rows[0]["value"], 2.5);
    EXPECT_EQ(rows[0]["wall_time_ms"], 1234);
    EXPECT_EQ(rows[0]["batch_id"], id);

    std::vector<double> edges{-1.5, 0.0, 2.25};
    std::vector<std::uint64_t> counts{3, 18446744073709551615u};
    std::string hist;
    append_histogram_rowbinary(hist, {"r", std::string(200, 'h'), 9, &edges, &counts, -5});
    const std::string hist_id = clickhouse_batch_id(kDirectRowBinaryTag, "histograms_raw", hist);
    ASSERT_TRUE(run_coro(insert_clickhouse_rowbinary(h.client, "histograms_raw", hist, hist_id, "a1", test_insert_name())).ok());
    Json hrows = h.fake.state()["rows"]["histograms_raw"];
    ASSERT_EQ(hrows.size(), 1u);
    EXPECT_EQ(hrows[0]["metric"], std::string(200, 'h'));  // a two-byte length prefix
    EXPECT_EQ(hrows[0]["bin_edges"], Json::parse("[-1.5, 0.0, 2.25]"));
    EXPECT_EQ(hrows[0]["counts"][1].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(hrows[0]["wall_time_ms"], -5);

    // A body cut short is refused whole by the server, and the failure is final.
    auto cut = run_coro(insert_clickhouse_rowbinary(h.client, "datapoints_raw", body.substr(0, 20),
                                                    clickhouse_batch_id(kDirectRowBinaryTag, "datapoints_raw",
                                                                        body.substr(0, 20)),
                                                    "a1", test_insert_name()));
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().display().find("(CANNOT_READ_ALL_DATA)"), std::string::npos) << cut.error().display();
    EXPECT_EQ(h.fake.state()["rows"]["datapoints_raw"].size(), 1u);
}

TEST(ClickHouseRetries, TheRetryTable) {
    struct Case {
        const char* name;
        const char* steps;
        bool ok;
        secs waits;
        std::vector<std::string> lines;  // suffixes of the notice lines, in order
    };
    const std::string e503 = " error 503 Service Unavailable: ";
    const std::vector<Case> cases = {
        {"503x3 then 200", "[503, 503, 503]", true, secs{1s, 2s, 4s},
         {", retrying (1/3)...", ", retrying (2/3)...", ", retrying (3/3)..."}},
        {"503x4", "[503, 503, 503, 503]", false, secs{1s, 2s, 4s},
         {", retrying (1/3)...", ", retrying (2/3)...", ", retrying (3/3)...", " (final retry)"}},
        {"400 final at once", "[400]", false, secs{}, {}},
        {"memory limit: overload policy",
         R"([{"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"}, {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"},
             {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"}, {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"},
             {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"}, {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"},
             {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"}, {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"},
             {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"}])",
         false, secs{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s},
         {"(1/8)...", "(2/8)...", "(3/8)...", "(4/8)...", "(5/8)...", "(6/8)...", "(7/8)...", "(8/8)...",
          " (final retry)"}},
        {"overload then plain 500: the count carries over",
         R"([{"status": 500, "exception": "TOO_MANY_SIMULTANEOUS_QUERIES"}, 500, 500])", true, secs{2s, 1s, 2s},
         {", retrying (1/8)...", ", retrying (2/3)...", ", retrying (3/3)..."}},
        {"503 503 429", "[503, 503, 429]", true, secs{1s, 2s, 2s},
         {", retrying (1/3)...", ", retrying (2/3)...", ", retrying (3/8)..."}},
        {"429x5 then 503", "[429, 429, 429, 429, 429, 503]", false, secs{2s, 4s, 8s, 16s, 30s},
         {"(1/8)...", "(2/8)...", "(3/8)...", "(4/8)...", "(5/8)...", " (final retry)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.fake.script("insert", c.steps);
        auto st = h.insert();
        EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().display());
        EXPECT_EQ(h.waits(), c.waits);
        std::vector<std::string> got = h.lines;
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].starts_with("  " + std::string(kPrefix))) << got[i];
            EXPECT_TRUE(got[i].ends_with(c.lines[i])) << got[i];
        }
        if (!c.ok && !c.lines.empty()) {
            EXPECT_TRUE(st.error().display().starts_with(std::string(kPrefix) + " error "));
        }
        if (std::string(c.name) == "503x4") {
            EXPECT_NE(got.back().find(std::string(kPrefix) + e503 + "Code: 1002. DB::Exception:"), std::string::npos);
        }
    }
}

TEST(ClickHouseRetries, TransportFailuresRetryWithoutAFinalLine) {
    Harness h;
    h.fake.script("insert", R"([{"close": true}, {"close": true}, {"close": true}, {"close": true}])");
    auto st = h.insert();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().display().starts_with(std::string(kPrefix) + " failed: ")) << st.error().display();
    EXPECT_EQ(h.lines.size(), 3u);
    EXPECT_EQ(h.waits(), (secs{1s, 2s, 4s}));
}

TEST(ClickHouseRetries, ReplyBodiesAreCutAtACharacterBoundary) {
    Harness h;
    std::string body;
    for (int i = 0; i < 500; ++i) body += "\xc3\xa9";  // 1000 bytes
    Json step = Json::array({Json{{"status", 400}, {"body", body}}});
    h.fake.script("insert", json_compact(step));
    auto st = h.insert();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(),
              std::string(kPrefix) + " error 400 Bad Request: " + body.substr(0, 300) + "\u2026 (700 more bytes)");
}

// ClickHouse ends an error's text with a line break: the message ends with
// the text, not with a quoted "\n".
TEST(ClickHouseRetries, AnErrorEndsWithItsTextNotItsLineBreak) {
    const std::string text = "Code: 62. DB::Exception: Syntax error. (SYNTAX_ERROR) (version 24.1.1)";
    for (const std::string end : {"\n", "\r\n", "\n\n"}) {
        Harness h;
        h.fake.script("insert", json_compact(Json::array({Json{{"status", 400}, {"body", text + end}}})));
        auto st = h.insert();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), std::string(kPrefix) + " error 400 Bad Request: " + text);
    }
}

// A retry line quotes the server's reply: its clipboard write (OSC 52), link
// (OSC 8), screen clear (CSI), reversal (U+202E), carriage return and C1
// controls are shown as escapes, never handed to the terminal.
TEST(ClickHouseRetries, RetryLinesShowAHostileReplyWithoutObeyingIt) {
    Harness h;
    const std::string body =
        "\x1b]52;c;ZXZpbA==\x07\x1b]8;;http://x.test/\x1b\\link\x1b]8;;\x1b\\\x1b[2J"
        "\xe2\x80\xae" "exe.txt\rforged\xc2\x9b" "31m\xe2\x80\x8b";
    Json steps = Json::array({Json{{"status", 503}, {"body", body}}, Json{{"status", 503}, {"body", body}},
                              Json{{"status", 503}, {"body", body}}, Json{{"status", 503}, {"body", body}}});
    h.fake.script("insert", json_compact(steps));
    auto st = h.insert();
    ASSERT_FALSE(st.ok());
    const std::string shown =
        "\\x1b]52;c;ZXZpbA==\\x07\\x1b]8;;http://x.test/\\x1b\\link\\x1b]8;;\\x1b\\\\x1b[2J"
        "\\u{202e}exe.txt\\rforged\\x9b31m\\u{200b}";
    ASSERT_EQ(h.lines.size(), 4u);
    EXPECT_EQ(h.lines[0], "  " + std::string(kPrefix) + " error 503 Service Unavailable: " + shown +
                              ", retrying (1/3)...");
    EXPECT_EQ(h.lines[3], "  " + std::string(kPrefix) + " error 503 Service Unavailable: " + shown +
                              " (final retry)");
}

TEST(ClickHouseLimiter, AtMostFourStatementsInFlight) {
    Harness h(20);
    h.fake.script("insert", R"([{"delay": 0.3}, {"delay": 0.3}, {"delay": 0.3}, {"delay": 0.3}, {"delay": 0.3},
                                {"delay": 0.3}, {"delay": 0.3}, {"delay": 0.3}])");
    auto all = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        TaskSet tasks(ex);
        // The body is made before the coroutine starts: a lambda's captures
        // are gone once the temporary lambda is, and equal bodies would now
        // be kept once by the server.
        for (int i = 0; i < 10; ++i)
            tasks.spawn(insert_clickhouse_tsv(h.client, "datapoints_raw",
                                              "r\tm\t" + std::to_string(i) + "\t1\t1.000\n", 1, "a1", test_insert_name()));
        (void)co_await tasks.join_all();
    };
    run_coro(all());
    Json state = h.fake.state();
    EXPECT_EQ(state["max_in_flight"], 4);
    EXPECT_EQ(state["rows"]["datapoints_raw"].size(), 10u);
}

// The rerun's shortcut: the earlier attempts' statements ended, then proof
// that none runs, that this server is the only one and that both tables keep
// their rows on it. Any failed statement or any other answer proves nothing,
// and nothing is asked after the first answer that does not prove.
TEST(ClickHouseShortcut, ProofOnlyWhenEveryStatementSucceedsAndEveryAnswerHolds) {
    constexpr const char* kKill = "KILL QUERY";
    constexpr const char* kProcesses = "system.processes";
    constexpr const char* kClusters = "system.clusters";
    constexpr const char* kTables = "system.tables";
    const std::string refused = R"({"status": 403, "exception": "ACCESS_DENIED"})";
    auto tables = [](std::string_view datapoints, std::string_view histograms) {
        Json step;
        step["body"] = fmt::format("datapoints_raw\t{}\nhistograms_raw\t{}\n", datapoints, histograms);
        return json_compact(step);
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> scripts;  // key, one step
        bool proof;
        std::vector<const char*> asked;
    };
    const std::vector<const char*> all = {kKill, kProcesses, kClusters, kTables};
    const std::vector<Case> cases = {
        // The fake's own answers: this host and a stock test_ cluster's
        // other host, both tables MergeTree, nothing running.
        {"one server", {}, true, all},
        {"no cluster listed", {{"clusters", R"({"body": "0"})"}}, true, all},
        {"other MergeTree kinds", {{"tables", tables("ReplacingMergeTree", "AggregatingMergeTree")}}, true, all},
        {"kill refused", {{"kill", refused}}, false, {kKill}},
        {"still running", {{"processes", R"({"body": "1\n"})"}}, false, {kKill, kProcesses}},
        {"processes refused", {{"processes", refused}}, false, {kKill, kProcesses}},
        {"processes unreadable", {{"processes", R"({"body": "0 rows\n"})"}}, false, {kKill, kProcesses}},
        {"another host", {{"clusters", R"({"body": "1\n"})"}}, false, {kKill, kProcesses, kClusters}},
        {"clusters refused", {{"clusters", refused}}, false, {kKill, kProcesses, kClusters}},
        {"tables refused", {{"tables", refused}}, false, all},
        {"replicated", {{"tables", tables("ReplicatedMergeTree", "MergeTree")}}, false, all},
        {"shared", {{"tables", tables("MergeTree", "SharedMergeTree")}}, false, all},
        {"distributed", {{"tables", tables("Distributed", "MergeTree")}}, false, all},
        {"not a MergeTree", {{"tables", tables("MergeTree", "Memory")}}, false, all},
        {"one table missing", {{"tables", R"({"body": "datapoints_raw\tMergeTree\n"})"}}, false, all},
        {"no table", {{"tables", R"({"body": ""})"}}, false, all},
    };
    Harness h;
    const std::string run = clickhouse_run_prefix("sk/1");
    const std::string attempt = clickhouse_attempt_prefix("sk/1", "a2");
    for (const Case& c : cases) {
        h.fake.reset();
        for (const auto& [key, step] : c.scripts) h.fake.script(key, "[" + step + "]");
        EXPECT_EQ(run_coro(clickhouse_end_earlier_inserts(h.client, run, attempt)), c.proof) << c.name;
        Json reqs = h.fake.requests();
        ASSERT_EQ(reqs.size(), c.asked.size()) << c.name;
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            const Json& q = reqs[i]["query"];
            const std::string statement = q["query"].get<std::string>();
            EXPECT_NE(statement.find(c.asked[i]), std::string::npos) << c.name << ": " << statement;
            // The key's own "/" is encoded, so that one run's prefix is
            // never another's; only the first two carry the prefixes.
            if (i < 2) {
                EXPECT_EQ(q["param_prefix"], "sk%2F1/") << c.name;
                EXPECT_EQ(q["param_attempt"], "sk%2F1/a2/") << c.name;
            } else {
                EXPECT_FALSE(q.contains("param_prefix")) << c.name;
            }
            if (i == 3) {
                EXPECT_EQ(q["param_database"], "db") << c.name;
            }
        }
    }
}

TEST(ClickHouseProbe, ConnectivityOutcomes) {
    {
        Harness h;
        EXPECT_TRUE(run_coro(check_clickhouse_connectivity(h.client)).ok());
        Json reqs = h.fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], "GET");
        EXPECT_EQ(reqs[0]["query"]["query"], "SELECT 1");
    }
    {
        Harness h(20, "wrong-secret");
        auto st = run_coro(check_clickhouse_connectivity(h.client));
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().display().starts_with("ClickHouse connectivity check failed: 403 Forbidden Code: 516."))
            << st.error().display();
        EXPECT_EQ(st.error().display().find("wrong-secret"), std::string::npos);
        EXPECT_FALSE(st.error().display().ends_with("\\n")) << st.error().display();
    }
    {
        auto client = new_clickhouse_client({"http://127.0.0.1:1", "u", "p", "db"}, 1, "o");
        auto st = run_coro(check_clickhouse_connectivity(client));
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().display().starts_with("ClickHouse connectivity check failed: error sending request"))
            << st.error().display();
    }
}

}  // namespace
}  // namespace velmora
