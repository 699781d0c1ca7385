// The retry table of the request policies, against the fake service.

#include "cloud/ingest_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "cloud/ingest_test_support.hpp"
#include "cloud/run_registration.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::run_coro;

// Each test scripts replies for a path, runs a call to its end, and then reads back the requests
// the fake received, the waits the client asked for and the captured log lines.
class RequestPolicy : public testing::IngestTest {};

// Searching backwards from position 0 can match only at the start of a line, so text further in is
// not counted.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

TEST_F(RequestPolicy, ThreeFailuresThenSuccessWaitsOneTwoFour) {
    // Each scripted entry answers one attempt, in order. Four attempts leave three gaps, which is
    // where the waits of 1, 2 and 4 seconds fall.
    fake().script("/ingest/config", R"([503, 503, 429, 200])");
    auto url = client_.url("/ingest/config");
    auto r = run_coro(post_json_with_retry(client_, url, Json::object()));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s}));
    auto lines = logs();
    // The prefix stops before the attempt number, so the lines for attempts 2, 3 and 4 all match.
    EXPECT_EQ(count_prefix(lines, "WARN Retrying POST " + url + " (attempt "), 3);
    // Two and not three, because the third failure is a 429 and its line carries another status
    // text.
    EXPECT_EQ(count_prefix(lines, "WARN " + url + " error 503 Service Unavailable"), 2);
    EXPECT_EQ(fake().requests().size(), 4u);
}

TEST_F(RequestPolicy, FourFailuresReportTheLastBody) {
    // The trailing 200 is there to be left over: a fifth attempt would reach it and turn the
    // expected failure into a success.
    fake().script("/ingest/config", R"([{"status": 503, "body": "first"}, {"status": 503, "body": "second"},
                                        {"status": 503, "body": "third"}, {"status": 503, "body": "fourth"}, 200])");
    auto url = client_.url("/ingest/config");
    auto r = run_coro(post_json_with_retry(client_, url, Json::object()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), url + " error 503 Service Unavailable: fourth");
    // The first three attempts are retried without reading their bodies.
    auto lines = logs();
    // Whole lines are compared here, not prefixes, so a body appended to a warning would lower the
    // count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN " + url + " error 503 Service Unavailable"), 3);
    for (const auto& l : lines) EXPECT_EQ(l.find("first"), std::string::npos) << l;
}

// Pairs a reply status with the attempts it leads to: 1 when it fails at once, 4 when every
// attempt is used up.
struct StatusCase {
    int status;
    int requests;  // attempts made
};

// 4xx other than 429 fail at once with the body; 429, 5xx and 3xx are retried.
TEST_F(RequestPolicy, WhichStatusesAreRetried) {
    for (StatusCase c : {StatusCase{400, 1}, StatusCase{404, 1}, StatusCase{403, 1}, StatusCase{429, 4},
                         StatusCase{500, 4}, StatusCase{302, 4}}) {
        // Without the reset, requests from the previous status would add to the count checked at
        // the end of the loop body.
        fake().reset();
        // Four equal replies cover the longest run; a status that fails at once takes only the
        // first. The leading spaces are JSON whitespace and change nothing.
        fake().script("/ingest/heartbeat", "[" + std::string(4, ' ') + R"({"status":)" + std::to_string(c.status) +
                                               R"(,"body":"nope"},)" + R"({"status":)" +
                                               std::to_string(c.status) + R"(,"body":"nope"},)" +
                                               R"({"status":)" + std::to_string(c.status) + R"(,"body":"nope"},)" +
                                               R"({"status":)" + std::to_string(c.status) + R"(,"body":"nope"}])");
        auto url = client_.url("/ingest/heartbeat");
        auto r = run_coro(post_json_with_retry(client_, url, Json::object()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), url + " error " + status_text(c.status) + ": nope") << c.status;
        EXPECT_EQ(fake().requests().size(), std::size_t(c.requests)) << c.status;
    }
}

TEST_F(RequestPolicy, TransportFailureOnEveryAttempt) {
    int port;
    {
        boost::asio::io_context ctx;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // connecting to the port afterwards is refused.
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    client_.base_url = "http://127.0.0.1:" + std::to_string(port);
    auto url = client_.url("/ingest/batch");
    auto r = run_coro(post_json_with_retry(client_, url, Json::object()));
    ASSERT_FALSE(r.ok());
    std::string text =
        "Request to " + url + " failed: error sending request for url (" + url + "): connection refused";
    EXPECT_EQ(r.error().display(), text);
    auto lines = logs();
    EXPECT_EQ(count_prefix(lines, "WARN " + text), 3);  // the fourth is returned, not logged
    // Only the gaps between the four attempts are waited for; nothing follows the last one.
    EXPECT_EQ(sleeps().size(), 3u);
}

// A reused connection dropped without a reply is an attempt like any other:
// logged, waited for and counted, never resent unannounced by the transport.
TEST_F(RequestPolicy, DroppedReusedConnectionIsALoggedAttempt) {
    // This first request leaves an open connection behind, so the init request below goes out on a
    // reused one.
    auto warm = run_coro(post_json_with_retry(client_, client_.url("/ingest/config"), Json::object()));
    ASSERT_TRUE(warm.ok()) << warm.error().display();
    // Only one reply is scripted. Once it is used up the fake answers normally, so the second
    // attempt succeeds.
    fake().script("/ingest/init", R"([{"close": true}])");
    auto url = client_.url("/ingest/init");
    Json init = {{"run_id", "r1"}, {"project", "p"}, {"name", "n"}};
    auto r = run_coro(post_json_with_retry(client_, url, init));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s}));
    auto lines = logs();
    EXPECT_EQ(count_prefix(lines, "WARN Request to " + url + " failed: error sending request for url (" + url +
                                      "): connection closed without a reply"),
              1);
    EXPECT_EQ(count_prefix(lines, "WARN Retrying POST " + url + " (attempt 2/4)"), 1);
    std::size_t inits = 0;
    // The warm-up request is recorded as well, so the requests are filtered by path before
    // counting.
    for (const auto& req : fake().requests()) inits += req["path"] == "/ingest/init" ? 1 : 0;
    EXPECT_EQ(inits, 2u);
}

TEST_F(RequestPolicy, TimedPostLogsAttemptAndElapsedTime) {
    fake().script("/ingest/snapshot", R"([500, 502])");
    auto st = run_coro(post_json_with_retry_timed(client_, "/ingest/snapshot", Json::object()));
    ASSERT_TRUE(st.ok()) << st.error().display();
    // The 3000 ms are the waits of 1 and 2 seconds after the two scripted failures. An exact match
    // is possible because the elapsed time follows the test clock.
    EXPECT_EQ(logs().back(), "INFO /ingest/snapshot: ok (3000ms, attempt 3)");

    fake().script("/ingest/stop", R"([{"status": 400, "body": "bad"}])");
    testing::LogCapture::instance().clear();
    auto bad = run_coro(post_json_with_retry_timed(client_, "/ingest/stop", Json::object()));
    ASSERT_FALSE(bad.ok());
    // The timed call names only the path in its error, where post_json_with_retry names the full
    // URL.
    EXPECT_EQ(bad.error().display(), "/ingest/stop error 400 Bad Request: bad");
    EXPECT_EQ(logs().back(), "WARN /ingest/stop error 400 Bad Request: bad");
}

TEST_F(RequestPolicy, PresignedPutSendsNoCredentialsAndRetries) {
    ::setenv("CF_ACCESS_CLIENT_ID", "cf-id", 1);
    ::setenv("CF_ACCESS_CLIENT_SECRET", "cf-secret", 1);
    // The variables are read while the client is built. They are unset right afterwards, yet the
    // POST below still carries both headers.
    IngestClient c = new_ingest_client(fake().url(), "key-1");
    ::unsetenv("CF_ACCESS_CLIENT_ID");
    ::unsetenv("CF_ACCESS_CLIENT_SECRET");
    // A newly built client does not have the fixture's clock; with it, the wait before the second
    // PUT runs on test time.
    c.clock = clock_;
    fake().script("PUT /_upload", R"([503, 200])");
    auto presign = run_coro(post_json_with_retry(c, c.url("/ingest/bulk/presign"), Json::object()));
    ASSERT_TRUE(presign.ok());
    std::string put_url = Json::parse(presign->body)["put_url"];
    auto st = run_coro(put_presigned_with_retry(c, put_url, "text/plain", "hello"));
    ASSERT_TRUE(st.ok()) << st.error().display();
    Json reqs = fake().requests();
    // One presign POST, then the PUT answered with 503 and the PUT answered with 200. Index 2
    // below is therefore the repeated PUT, which must send the full body again.
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> post_names, put_names;
    // A recorded header is a pair of name and value, so h[0] is the name. The lists are compared
    // whole, which fixes the order and rules out extra headers.
    for (const auto& h : reqs[0]["headers"]) post_names.push_back(h[0]);
    for (const auto& h : reqs[2]["headers"]) put_names.push_back(h[0]);
    EXPECT_EQ(post_names, (std::vector<std::string>{"Host", "CF-Access-Client-Id", "CF-Access-Client-Secret",
                                                    "Authorization", "Content-Type", "Content-Length"}));
    // The presigned URL carries its own permission, so neither the API key nor the access headers
    // may go to the upload host.
    EXPECT_EQ(put_names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
    EXPECT_EQ(reqs[2]["body"], "hello");
    // The retry line says "PUT upload" in place of the URL, which keeps the query out of the log.
    EXPECT_EQ(count_prefix(logs(), "WARN Retrying PUT upload (attempt 2/4)"), 1);

    // A failing PUT never shows the presigned query in its text.
    fake().script("PUT /_upload", R"([403])");
    auto denied = run_coro(put_presigned_with_retry(c, put_url, "text/plain", "x"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().display().rfind("PUT upload error 403 Forbidden: ", 0), 0u);
    EXPECT_EQ(denied.error().display().find("X-Sig"), std::string::npos);
}

// A presigned URL is a bearer secret: no retry line, warning or error text
// of a PUT that never got a response shows its query.
TEST_F(RequestPolicy, UnansweredPresignedPutKeepsItsQuerySecret) {
    int port;
    {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bucket/obj?X-Sig=s3cr3t&X-Exp=1";
    auto st = run_coro(put_presigned_with_retry(client_, url, "image/png", "x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display().rfind("PUT upload failed: ", 0), 0u);
    EXPECT_EQ(st.error().display().find("s3cr3t"), std::string::npos) << st.error().display();
    auto lines = logs();
    // Requiring three warnings also makes sure that the search for the secret below has real lines
    // to look at.
    EXPECT_EQ(count_prefix(lines, "WARN PUT upload failed: "), 3);
    for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(RequestPolicy, EmptyCloudflareVariableSendsNoHeader) {
    ::setenv("CF_ACCESS_CLIENT_ID", "", 1);
    ::setenv("CF_ACCESS_CLIENT_SECRET", "s3cret", 1);
    // The trailing slashes are stripped when the client is built; otherwise joining a path that
    // starts with a slash would double them.
    IngestClient c = new_ingest_client(fake().url() + "///", "key-1");
    ::unsetenv("CF_ACCESS_CLIENT_ID");
    ::unsetenv("CF_ACCESS_CLIENT_SECRET");
    EXPECT_EQ(c.base_url, fake().url());
    auto st = run_coro(post_json_with_retry_timed(c, "/ingest/heartbeat", Json::object()));
    ASSERT_TRUE(st.ok());
    Json reqs = fake().requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json headers = reqs[0]["headers"];
    EXPECT_EQ(reqs[0]["path"], "/ingest/heartbeat");
    // Index 0 is Host. The empty id adds no header, so the secret moves up to index 1.
    EXPECT_EQ(headers[1], Json::array({"CF-Access-Client-Secret", "s3cret"}));
    EXPECT_EQ(headers[2], Json::array({"Authorization", "Bearer key-1"}));
    EXPECT_EQ(headers[3], Json::array({"Content-Type", "application/json"}));
    for (const auto& h : headers) EXPECT_NE(h[0], "CF-Access-Client-Id");
}

TEST_F(RequestPolicy, ResumeGetPolicy) {
    // Unknown run: 404 is "not found" after one attempt.
    auto missing = run_coro(get_run_resume(client_, "nope"));
    ASSERT_TRUE(missing.ok());
    // There are two levels of result: the call succeeded, and the optional inside it is empty
    // because no such run exists.
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(fake().requests().size(), 1u);

    fake().add_run("r1", "sk1", 4);
    fake().script("/ingest/resume", R"([503])");
    auto found = run_coro(get_run_resume(client_, "r1"));
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->root().find("generation").as_u64(), 4u);
    EXPECT_EQ(count_prefix(logs(), "WARN Retrying GET " + client_.url("/ingest/resume?run_id=r1") +
                                       " (attempt 2/4)"),
              1);

    // Unlike the POSTs above, a resume GET does not retry a 302. A second attempt would find the
    // script used up and get the run instead of this error.
    fake().script("/ingest/resume", R"([{"status": 302, "body": "moved"}])");
    auto redirected = run_coro(get_run_resume(client_, "r1"));
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.error().display(), "Resume error 302 Found: moved");

    fake().script("/ingest/resume", R"([503, 503, 503, {"status": 503, "body": "down"}])");
    auto down = run_coro(get_run_resume(client_, "r1"));
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().display(), "Resume error 503 Service Unavailable: down");

    // Any body that parses as JSON is accepted, even an array, so checking its shape is left to
    // the caller.
    fake().script("/ingest/resume", R"([{"status": 200, "body": "[]"}])");
    auto array = run_coro(get_run_resume(client_, "r1"));
    ASSERT_TRUE(array.ok());
    EXPECT_EQ((*array)->root().dump(0), "[]");

    // A 200 whose body does not parse is reported at once; another attempt would have received the
    // normal reply.
    fake().script("/ingest/resume", R"([{"status": 200, "body": "{oops"}])");
    auto garbled = run_coro(get_run_resume(client_, "r1"));
    ASSERT_FALSE(garbled.ok());
    EXPECT_EQ(garbled.error().display().rfind("Failed to parse resume response: error decoding response body", 0),
              0u);
}

TEST_F(RequestPolicy, CancelledClientStopsRetrying) {
    fake().script("/ingest/config", R"([503, 503, 503, 503])");
    CancelToken token;
    // The token is cancelled before the call starts. The test allows for one request already under
    // way, but not for a second attempt.
    token.cancel();
    IngestClient c = client_.with_cancel(token);
    auto r = run_coro(post_json_with_retry(c, c.url("/ingest/config"), Json::object()));
    ASSERT_FALSE(r.ok());
    EXPECT_LE(fake().requests().size(), 1u);
}

// One leading plus is accepted, a minus is not, and anything after the digits rejects the whole
// value. 18446744073709551616 is 2^64, one more than fits, and gives no value rather than a
// wrapped or clamped one.
TEST(ResponseHeaderU64, ReadsOnlyPlainUnsignedDecimals) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> want;
    };
    for (Case c : {Case{"12", 12}, Case{"+7", 7}, Case{"0", 0}, Case{"18446744073709551615", UINT64_MAX},
                   Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                   Case{"-", std::nullopt}, Case{"-1", std::nullopt}, Case{"abc", std::nullopt},
                   Case{"1 2", std::nullopt}, Case{"++1", std::nullopt}, Case{"1.5", std::nullopt},
                   Case{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}}) {
        // The stored name is lower case and the lookup is mixed case, so names must match without
        // regard to case. The first header checks that others are passed over.
        HttpHeaders h{{"X-Other", "1"}, {"x-velmora-convex-handler-ms", c.value}};
        EXPECT_EQ(response_header_u64(h, "X-Velmora-Convex-Handler-Ms"), c.want) << c.value;
    }
    EXPECT_EQ(response_header_u64({}, "retry-after"), std::nullopt);
}

}  // namespace
}  // namespace velmora
