/*
 * Checks the single request that verifies an API key and the message a user gets for each way it
 * can go wrong. The fake service covers replies and statuses, while bare local sockets stand for a
 * server that refuses, stays silent or stops halfway through its reply. A call ends either in a
 * decoded reply with two optional members or in an error whose text is compared. The request is
 * sent once, with no retry.
 */
#include "cli/verify_key.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cloud/ingest_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

class VerifyKey : public testing::IngestTest {};

TEST_F(VerifyKey, AcceptedKeyAndRequestForm) {
    ::setenv("CF_ACCESS_CLIENT_ID", "cf", 1);
    // An empty key is still sent, as "Bearer " with nothing after it. The access variable is set
    // during the call to show that this request leaves it out.
    auto r = run_coro(verify_api_key("", fake().url() + "///"));
    ::unsetenv("CF_ACCESS_CLIENT_ID");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->ok, std::optional<bool>(true));
    EXPECT_EQ(r->org_name, std::optional<std::string>("Test Org"));
    Json req = fake().requests()[0];
    EXPECT_EQ(req["path"], "/ingest/verify-key");
    EXPECT_EQ(req["body"], "{}");
    // The whole header list is compared, so an added header or a changed order fails here. The
    // length 2 is that of the body "{}".
    EXPECT_EQ(req["headers"], Json::parse(R"([["Host","127.0.0.1:)" + std::to_string(fake().port()) +
                                          R"("],["Authorization","Bearer "],["Content-Type","application/json"],["Content-Length","2"]])"));
}

TEST_F(VerifyKey, RepliesAndStatuses) {
    struct Case {
        const char* step;
        const char* error;  // nullptr: decoded
    };
    // A body that does not decode says why, in the reader's words.
    const std::string empty = "Invalid response: error decoding response body: parse error at line 1, column 1: "
                              "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                              "literal";
    // 501 is treated as an unexpected status although other 5xx replies ask the user to try later.
    // In the body with trailing text, the first object fills columns 1 to 11 and a space column
    // 12, so the error points at column 13.
    for (Case c : {
             Case{R"({"status":200,"body":{"ok":true}})", nullptr},
             Case{R"({"status":200,"body":{"ok":null,"orgName":null,"orgId":"x"}})", nullptr},
             Case{R"({"status":200,"body":{"ok":"true"}})",
                  R"(Invalid response: error decoding response body: invalid type: string "true", expected a boolean)"},
             // The reason quotes the reply as every outside text is quoted.
             Case{R"({"status":200,"body":{"ok":"k"}})",
                  R"(Invalid response: error decoding response body: invalid type: string "<redacted>", expected a )"
                  R"(boolean)"},
             Case{R"({"status":200,"body":""})", empty.c_str()},
             Case{R"({"status":204,"body":""})", empty.c_str()},
             Case{R"({"status":200,"body":"{\"ok\":true} {}"})",
                  "Invalid response: error decoding response body: parse error at line 1, column 13: syntax error "
                  "while parsing value - unexpected '{'; expected end of input"},
             Case{R"({"status":401})", "API key was rejected by the server"},
             Case{R"({"status":403})", "API key was rejected by the server"},
             Case{R"({"status":503})", "Server is unavailable (may be starting up or misconfigured)"},
             Case{R"({"status":500})", "Server error (500 Internal Server Error) — try again later"},
             Case{R"({"status":502})", "Server error (502 Bad Gateway) — try again later"},
             Case{R"({"status":504})", "Server error (504 Gateway Timeout) — try again later"},
             Case{R"({"status":599})", "Server error (599 <unknown status code>) — try again later"},
             Case{R"({"status":501})", "Server returned unexpected status: 501 Not Implemented"},
             Case{R"({"status":404})", "Server returned unexpected status: 404 Not Found"},
             Case{R"({"status":400})", "Server returned unexpected status: 400 Bad Request"},
             Case{R"({"status":429})", "Server returned unexpected status: 429 Too Many Requests"},
         }) {
        // Each step is the only scripted reply for its call, so a retry would get the fake's
        // normal answer and hide the expected error.
        fake().script("/ingest/verify-key", std::string("[") + c.step + "]");
        auto r = run_coro(verify_api_key("k", fake().url()));
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.step;
            // A missing member and a null one both mean "no value".
            const bool ok_true = std::string_view(c.step).find(R"("ok":true)") != std::string_view::npos;
            EXPECT_EQ(r->ok, ok_true ? std::optional<bool>(true) : std::nullopt) << c.step;
            EXPECT_EQ(r->org_name, std::nullopt) << c.step;
        } else {
            ASSERT_FALSE(r.ok()) << c.step;
            EXPECT_EQ(r.error().display(), c.error) << c.step;
        }
    }
    // One request for each row of the table, so adding a row means raising this number.
    EXPECT_EQ(fake().requests().size(), 18u);  // never retried
}

TEST_F(VerifyKey, TransportFailures) {
    boost::asio::io_context ctx;
    int closed_port;
    {
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    std::string base = "http://127.0.0.1:" + std::to_string(closed_port) + "///";
    auto refused = run_coro(verify_api_key("k", base));
    // The message quotes the address as it was passed in, with its trailing slashes, so that users
    // recognise what they typed.
    EXPECT_EQ(refused.error().display(), "Cannot connect to " + base + " — check the URL and your network");

    // The system completes connections to a listening socket even though nothing here accepts
    // them. The client therefore connects, gets no reply and runs into its 300 ms limit.
    boost::asio::ip::tcp::acceptor silent(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto slow = run_coro(verify_api_key_with("k", silent_url, HttpClientOptions::with(300ms)));
    EXPECT_EQ(slow.error().display(), "Connection timed out — server may be unreachable or slow");

    // Text without a scheme cannot be made into a request, so this fails before any connection is
    // tried.
    auto bad = run_coro(verify_api_key("k", "not a url"));
    EXPECT_EQ(bad.error().display(), "Request failed: builder error");
}

// The reply's head arrives in time but its body does not: the reply is
// unreadable, not a connection time-out.
TEST(VerifyKeySlowBody, IsAnInvalidResponse) {
    using boost::asio::ip::tcp;
    boost::asio::io_context ctx;
    tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // The thread uses the context and the acceptor by reference, so it must end before they are
    // destroyed.
    std::thread server([&] {
        tcp::socket s(ctx);
        acceptor.accept(s);
        char request[4096];
        // Waits until the request has begun to arrive; its content does not matter.
        s.read_some(boost::asio::buffer(request));
        // The head promises 100 bytes of body but only the 6 of {"ok": follow, so the client has a
        // valid status and keeps waiting for the other 94.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok\":";
        boost::asio::write(s, boost::asio::buffer(head));
        // The socket closes when the thread ends. Closing it before the 300 ms limit would show
        // the client a cut-off body instead of a time-out.
        std::this_thread::sleep_for(600ms);  // past the client's time-out
    });
    auto r = run_coro(verify_api_key_with("k", url, HttpClientOptions::with(300ms)));
    // Joined before the assertions, because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the program.
    server.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Invalid response: request or response body error", 0), 0u)
        << r.error().display();
}

}  // namespace
}  // namespace velmora
