/*
 * Scripts replies on a fake server and checks how the write gate reacts to them: which answers
 * make it wait, which make it retry, and which end it with an error. Most tests queue replies for
 * a path, run the coroutine to its end, then compare the returned status with the recorded sleeps,
 * warnings and requests. Once the scripted replies are used up, the fake answers with success, so
 * a test that scripts only failures can still end well. The cancellation tests switch to a real
 * clock, and the last test feeds hand-built responses straight to the cleanup parser.
 */
#include "cloud/write_gate.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/json_read.hpp"

#include "cloud/ingest_test_support.hpp"
#include "async/sleep.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::run_coro;

class WriteGate : public testing::IngestTest {
protected:
    // Keeps the log lines that start with "WARN " and cuts off those five characters, so tests
    // compare only the message.
    std::vector<std::string> warns() {
        std::vector<std::string> out;
        for (auto& l : logs())
            if (l.rfind("WARN ", 0) == 0) out.push_back(l.substr(5));
        return out;
    }

    // The gate check on the real clock, cancelled `after` it began.
    Status check_cancelled_after(std::chrono::milliseconds after) {
        // Must come before the call below, which copies the client into the coroutine.
        client_.clock = shared_real_clock();
        // Client and delay are by-value parameters, not captures, so they live in the coroutine's
        // own frame across each suspension.
        return run_coro([](IngestClient c, std::chrono::milliseconds delay) -> awaitable<Status> {
            CancelToken token;
            auto ex = co_await boost::asio::this_coro::executor;
            // The spawned coroutine holds a copy of the token, and cancelling the copy reaches the
            // check that watches the original.
            boost::asio::co_spawn(ex, [token, delay]() -> awaitable<void> {
                co_await sleep_for(delay);
                token.cancel();
            }, boost::asio::detached);
            Status st = co_await check_write_gate(c, &token);
            co_return st;
        }(client_, after));
    }
};

TEST_F(WriteGate, WaitsOutRetryAfterInOneSecondSlices) {
    fake().script("/ingest/write-status", R"([{"status":503,"retry_after":5}])");
    auto st = run_coro(check_write_gate(client_, nullptr));
    ASSERT_TRUE(st.ok()) << st.error().display();
    EXPECT_EQ(sleeps(), std::vector<Clock::duration>(5, 1s));
    EXPECT_EQ(warns(), (std::vector<std::string>{"Write-gate check paused by write-gate; retrying in 5s"}));
    // The 503 and, after the wait, the repeat that succeeds.
    EXPECT_EQ(fake().requests().size(), 2u);
    EXPECT_EQ(fake().requests()[0]["body"], "{}");
}

TEST_F(WriteGate, MissingOrDateRetryAfterMeansTenSeconds) {
    fake().script("/ingest/write-status",
                  R"([503, {"status":503,"retry_after":"Wed, 21 Oct 2015 07:28:00 GMT"}])");
    ASSERT_TRUE(run_coro(check_write_gate(client_, nullptr)).ok());
    // Ten slices for the 503 without a header value and ten for the one with a date, which is not
    // read as a time to wait until.
    EXPECT_EQ(sleeps(), std::vector<Clock::duration>(20, 1s));
    EXPECT_EQ(warns()[0], "Write-gate check paused by write-gate; retrying in 10s");
}

TEST_F(WriteGate, RetryAfterBeyondTheBudgetWaitsOnlyTheBudget) {
    fake().script("/ingest/write-status", R"([{"status":503,"retry_after":900}])");
    auto st = run_coro(check_write_gate(client_, nullptr));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Write-gate check timed out after 600s");
    // 900 is cut to the 600s budget, and the check then fails without asking again.
    EXPECT_EQ(sleeps().size(), 600u);
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(WriteGate, ServerErrorsAreRetriedInsideThePassThenFail) {
    fake().script("/ingest/write-status", R"([500, 500, 500, {"status":500,"body":"broken"}])");
    auto st = run_coro(check_write_gate(client_, nullptr));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Write-gate check failed (500 Internal Server Error): broken");
    // Four 500s are one first try and three retries; the pause doubles before each retry, and the
    // fourth reply's body ends up in the error.
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s}));
    auto w = warns();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "Write-gate check failed (500 Internal Server Error): {\"error\":\"scripted 500\"}; retrying (1/3)");
    // The suffix is 16 characters long.
    EXPECT_EQ(w[2].substr(w[2].size() - 16), "; retrying (3/3)");
}

TEST_F(WriteGate, OtherStatusFailsAtOnce) {
    fake().script("/ingest/run/cleanup", R"([{"status":404,"body":"gone"}])");
    Json body = Json::object();
    body["run_id"] = "r1";
    auto r = run_coro(with_write_gate_retry(client_, client_.url("/ingest/run/cleanup"), body, "Cleanup request",
                                            nullptr));
    // A retry would have met the fake's default success, so a failure here shows the 404 was
    // final.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Cleanup request failed (404 Not Found): gone");
}

TEST_F(WriteGate, CancelDuringWaitEndsPromptly) {
    // Bounded by the wait itself, not by a scaled allowance: a wait that
    // ignored the cancel would last at least this long on any machine.
    constexpr std::chrono::seconds wait = 10s;
    // Doubled braces come out of the formatter as single ones, giving "retry_after":10.
    fake().script("/ingest/write-status", fmt::format(R"([{{"status":503,"retry_after":{}}}])", wait.count()));
    auto start = std::chrono::steady_clock::now();
    Status st = check_cancelled_after(150ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Write-gate wait cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, wait);
}

TEST_F(WriteGate, CancelDuringRequestWinsOverSuccess) {
    fake().script("/ingest/write-status", R"([{"delay":0.4}])");
    Status st = check_cancelled_after(100ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Write-gate wait cancelled");
    // A single request shows the cancel took effect while the first reply was still pending.
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST(CleanupResponse, DeletedFlag) {
    auto reply = [](std::string body) {
        HttpResponse r;
        r.status = 200;
        r.body = std::move(body);
        return r;
    };
    EXPECT_EQ(*parse_cleanup_response(reply(R"({"deleted":false})")), false);
    EXPECT_EQ(*parse_cleanup_response(reply(R"({"deleted":true,"x":1})")), true);
    // A flag that is not a boolean counts as missing.
    EXPECT_EQ(parse_cleanup_response(reply(R"({"deleted":"yes"})")).error().display(),
              "cleanup response missing deleted flag");
    EXPECT_EQ(parse_cleanup_response(reply("{}")).error().display(), "cleanup response missing deleted flag");
    EXPECT_EQ(parse_cleanup_response(reply("nope")).error().display().rfind("Invalid cleanup response: ", 0), 0u);
    // As the JSON library reads it: the last of a repeated name, its words
    // for what is not JSON.
    EXPECT_EQ(*parse_cleanup_response(reply(R"({"deleted":true,"x":[{},[]],"deleted":false})")), false);
    // Valid JSON that is not an object lacks the flag; it is not reported as invalid.
    EXPECT_EQ(parse_cleanup_response(reply(R"([{"deleted":true}])")).error().display(),
              "cleanup response missing deleted flag");
    // Plain text, a second document after the first, and a number too large for a double all fail
    // in the parser itself.
    for (const char* body : {"nope", R"({"deleted":true} {})", "{\"deleted\":1e400}"})
        EXPECT_EQ(parse_cleanup_response(reply(body)).error().display(),
                  "Invalid cleanup response: error decoding response body: " + parse_json(body).error().display())
            << body;
}

}  // namespace
}  // namespace velmora
