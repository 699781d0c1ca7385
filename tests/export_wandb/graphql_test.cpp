// The GraphQL request and its retry table, against the fake W&B.

#include <gtest/gtest.h>

#include "export_wandb/client.hpp"
#include "export_wandb/wandb_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::kTestKey;
using testing::run_coro;

class Graphql : public testing::WandbTest {
protected:
    Result<JsonView> files_query() {
        return run_coro(post_wandb_graphql(client_, kRunFileByNameQuery,
                                           {{"entity", "E"}, {"project", "P"}, {"runName", "r"}, {"names", {"x"}}}));
    }
    std::size_t graphql_requests() { return fake().requests_of("api").size(); }
};

TEST_F(Graphql, SendsBasicKeyAndOrderedBody) {
    fake().add_runs("E", "P", 1);
    auto r = files_query();
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto reqs = fake().requests_of("api");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/graphql");
    EXPECT_EQ(reqs[0]["method"], "POST");
    // base64("api:wandb-secret-key")
    EXPECT_EQ(testing::FakeWandbProcess::header(reqs[0], "Authorization"), "Basic YXBpOndhbmRiLXNlY3JldC1rZXk=");
    EXPECT_EQ(testing::FakeWandbProcess::header(reqs[0], "Content-Type"), "application/json");
    std::string body = reqs[0]["body"];
    EXPECT_EQ(body.rfind(R"({"query":"query RunFileByName()", 0), 0u) << body;
    EXPECT_NE(body.find(R"("variables":{"entity":"E","project":"P","runName":"r","names":["x"]}})"), std::string::npos);
}

struct RetryCase {
    const char* steps;
    std::vector<Clock::duration> waits;
    std::size_t requests;
    const char* error;  // empty: success
};

TEST_F(Graphql, RetryTable) {
    const RetryCase cases[] = {
        {"[503, 502, 500]", {1s, 2s, 4s}, 4, ""},
        {"[503, 503, 503, 503]", {1s, 2s, 4s}, 4, "GraphQL request failed after max retries: 503 Service Unavailable"},
        {"[503, 503, 503, 429]", {1s, 2s, 4s}, 4, "GraphQL request failed after max retries: 429 Too Many Requests"},
        {R"([{"status": 429, "retry_after": "7"}])", {7s}, 2, ""},
        {R"([{"status": 429, "retry_after": "+7"}, 503])", {7s, 14s}, 3, ""},
        {R"([{"status": 429, "retry_after": "2.5"}])", {1s}, 2, ""},
        {R"([{"status": 429, "retry_after": "Wed, 21 Oct 2015 07:28:00 GMT"}])", {1s}, 2, ""},
        {R"([{"status": 429, "retry_after": "40"}, 503])", {40s, 16s}, 3, ""},
        // Capped at five minutes, and no overflow on a huge count.
        {R"([{"status": 429, "retry_after": "18446744073709551615"}])", {300s}, 2, ""},
        {R"([{"status": 429, "retry_after": "0"}, 503, 503])", {0s, 0s, 0s}, 4, ""},
        {R"([{"status": 404, "body": "no such thing"}])", {}, 1, "GraphQL request failed (404 Not Found): no such thing"},
        {R"([{"status": 401, "body": "bad key"}])", {}, 1, "GraphQL request failed (401 Unauthorized): bad key"},
        {R"([{"status": 200, "body": {"errors": null, "data": {}}}])", {}, 1, "GraphQL errors: null"},
        {R"([{"status": 200, "body": {"errors": [{"message": "m"}]}}])", {}, 1, R"(GraphQL errors: [{"message":"m"}])"},
    };
    for (const auto& c : cases) {
        fake().reset();
        fake().add_runs("E", "P", 1);
        fake().script("graphql:RunFileByName", c.steps);
        clock_ = std::make_shared<ManualClock>();
        client_.clock = clock_;
        auto r = files_query();
        if (*c.error == '\0') {
            EXPECT_TRUE(r.ok()) << c.steps << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r.ok()) << c.steps;
            EXPECT_EQ(r.error().display(), c.error) << c.steps;
        }
        EXPECT_EQ(sleeps(), c.waits) << c.steps;
        EXPECT_EQ(graphql_requests(), c.requests) << c.steps;
    }
}

TEST_F(Graphql, WarningsOfEachRetriedAttempt) {
    fake().script("graphql:RunFileByName", R"([503, {"status": 429, "retry_after": "7"}, 429, 503])");
    auto r = files_query();
    ASSERT_FALSE(r.ok());
    auto lines = logs();
    std::vector<std::string> expected = {"WARN Server error 503 Service Unavailable, retrying...",
                                         "WARN Rate limited (429), retrying in 7s...",
                                         "WARN Rate limited (429), retrying in 14s...",
                                         "WARN Server error 503 Service Unavailable, retrying..."};
    EXPECT_EQ(lines, expected);
}

TEST_F(Graphql, ReplyShapes) {
    struct Case {
        const char* body;
        const char* want;  // compact JSON of the result, or the error
        bool ok;
    };
    const Case cases[] = {
        {R"({"data": {"a": 1}})", R"({"a":1})", true},
        {R"({"other": 1})", "null", true},
        {R"([1])", "null", true},
    };
    for (const auto& c : cases) {
        fake().reset();
        fake().script("graphql:RunFileByName", std::string(R"([{"status": 200, "body": )") + c.body + "}]");
        auto r = files_query();
        ASSERT_TRUE(r.ok()) << c.body;
        const JsonNode data = graphql_data(*r);
        EXPECT_EQ(data ? data.dump(0) : "null", c.want);
    }
    fake().script("graphql:RunFileByName", R"([{"status": 200, "body": "not json{"}])");
    auto bad = files_query();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display().rfind("Failed to parse GraphQL response: ", 0), 0u) << bad.error().display();
}

TEST_F(Graphql, TransportFailuresAreRetriedThenGiveUp) {
    // A port nothing listens on: every attempt fails to connect.
    auto dead = new_wandb_client("http://127.0.0.1:1", kTestKey);
    dead.clock = clock_;
    auto r = run_coro(post_wandb_graphql(dead, kRunsQuery, Json::object()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "GraphQL request failed after max retries: error sending request for url (http://127.0.0.1:1/graphql): "
              "connection refused");
    auto lines = logs();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("WARN Request error (attempt 0): error sending request", 0), 0u) << lines[0];
    EXPECT_EQ(lines[3].rfind("WARN Request error (attempt 3): ", 0), 0u) << lines[3];
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s}));
}

TEST_F(Graphql, BaseUrlLosesEveryTrailingSlash) {
    EXPECT_EQ(new_wandb_client("http://h:1//", "k").base_url, "http://h:1");
    EXPECT_EQ(new_wandb_client("///", "k").base_url, "");
    auto c = new_wandb_client(fake().url() + "//", kTestKey);
    c.clock = clock_;
    fake().add_runs("E", "P", 1);
    auto r = run_coro(post_wandb_graphql(c, kRunsQuery, {{"entity", "E"}, {"project", "P"}, {"cursor", nullptr}}));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(fake().requests_of("api").at(0)["path"], "/graphql");
}

}  // namespace
}  // namespace velmora
