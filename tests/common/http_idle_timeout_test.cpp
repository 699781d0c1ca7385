// The idle time-out: a reply is ended only by silence, never by its length.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "common/run_coro.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

// One connection served by a script: after reading the request head it sends
// each piece after its pause, then keeps the connection open for `linger`.
class ScriptedServer {
public:
    struct Piece {
        std::chrono::milliseconds pause;
        std::string bytes;
    };

    ScriptedServer(std::vector<Piece> pieces, std::chrono::milliseconds linger) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, pieces = std::move(pieces), linger] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            for (const auto& p : pieces) {
                std::this_thread::sleep_for(p.pause);
                if (::write(c, p.bytes.data(), p.bytes.size()) < 0) break;
            }
            std::this_thread::sleep_for(linger);
            ::close(c);
        });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

HttpClientOptions idle_options() {
    HttpClientOptions o;
    o.total_timeout = 0ms;  // no bound on the whole
    o.connect_timeout = 5000ms;
    o.idle_timeout = 300ms;
    return o;
}

HttpResult get(const HttpClient& http, const std::string& url) {
    HttpRequest req;
    req.url = url;
    return run_coro(http.send(std::move(req)));
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";

TEST(HttpIdleTimeout, NoReplyWithinTheIdleTimeIsATimeout) {
    // The server stays silent well past the time bound below.
    ScriptedServer server({}, testing::scaled(2000ms));
    HttpClient http(idle_options());
    auto start = std::chrono::steady_clock::now();
    HttpResult r = get(http, server.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(r.error().cause, "no data for 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(1500ms));
}

TEST(HttpIdleTimeout, ABodyThatKeepsFlowingCompletesPastTheIdleTime) {
    // A byte every half idle time: a loaded machine must not stretch a pause
    // past the idle time, so both grow with it.
    HttpClientOptions options = idle_options();
    const std::chrono::milliseconds idle = testing::scaled(*options.idle_timeout);
    options.idle_timeout = idle;
    const auto pause = idle / 2;
    std::vector<ScriptedServer::Piece> pieces = {{0ms, kHead}};
    for (int i = 0; i < 10; ++i) pieces.push_back({pause, std::string(1, char('0' + i))});
    ScriptedServer server(pieces, 0ms);
    HttpClient http(options);
    auto start = std::chrono::steady_clock::now();
    HttpResult r = get(http, server.url());
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(r.value().body, "0123456789");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * idle);  // far beyond the idle time as a whole
}

TEST(HttpIdleTimeout, ABodyThatStallsEndsAsABodyError) {
    ScriptedServer server({{0ms, kHead}, {50ms, "01234"}}, 2000ms);
    HttpClient http(idle_options());
    HttpResult r = get(http, server.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(r.error().status, 200);
}

}  // namespace
}  // namespace velmora
