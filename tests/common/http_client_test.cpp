#include "net/http_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cloud/fake_ingest_process.hpp"
#include "common/run_coro.hpp"
#include "secrets/secret_redaction.hpp"
#include "async/sleep.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::FakeIngestProcess;
using testing::run_coro;

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeIngestProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override { fake_->reset(); }
    static FakeIngestProcess* fake_;
};
FakeIngestProcess* HttpClientTest::fake_ = nullptr;

HttpRequest post(const std::string& url, std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// A PUT to a fresh presigned upload URL of the fake; `key` gets its key.
awaitable<std::optional<HttpRequest>> presigned_put(HttpClient& http, const std::string& url, std::string& key) {
    HttpResult pres = co_await http.send(post(url + "/ingest/bulk/presign", R"({"storage_key":"sk","table":"t"})"));
    EXPECT_TRUE(pres.ok());
    if (!pres.ok()) co_return std::nullopt;
    Json j = Json::parse(pres.value().body);
    key = j["s3_key"];
    HttpRequest put;
    put.method = "PUT";
    put.url = j["put_url"];
    put.secret_url = true;
    co_return put;
}

TEST_F(HttpClientTest, HundredSequentialRequestsReuseOneConnection) {
    HttpClient http(HttpClientOptions::with(10s, 5s));
    std::string url = fake_->url() + "/ingest/heartbeat";
    run_coro([](HttpClient http, std::string url) -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            HttpResult r = co_await http.send(post(url, R"({"run_id":"r","python_heartbeat_age_ms":1})"));
            EXPECT_TRUE(r.ok());
            if (r.ok()) { EXPECT_EQ(r.value().status, 200); }
        }
    }(http, url));
    EXPECT_EQ(http.connections_opened(), 1u);
    Json reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 100u);
    for (const auto& r : reqs) EXPECT_EQ(r["conn"], reqs[0]["conn"]);
}

// Only the headers we set go out (besides Host and Content-Length): no
// Expect, no Accept, in our order.
// A kept-alive connection that the server drops without answering: the
// request fails once instead of being sent again behind the caller's back
// (it may have reached the server), so a retry policy sees the attempt.
TEST_F(HttpClientTest, DroppedReusedConnectionIsNotSilentlyResent) {
    HttpClient http(HttpClientOptions::with(10s, 5s));
    std::string url = fake_->url() + "/ingest/init";
    fake_->script("/ingest/init", R"([200, {"close": true}])");
    run_coro([](HttpClient http, std::string url) -> awaitable<void> {
        HttpResult first = co_await http.send(post(url, "{}"));
        EXPECT_TRUE(first.ok());
        HttpResult second = co_await http.send(post(url, "{}"));
        EXPECT_FALSE(second.ok());
        if (!second.ok()) {
            EXPECT_EQ(second.error().kind, HttpErrorKind::Send);
            EXPECT_EQ(second.error().display(),
                      "error sending request for url (" + url + "): connection closed without a reply");
        }
        // The next request simply opens a fresh connection.
        HttpResult third = co_await http.send(post(url, "{}"));
        EXPECT_TRUE(third.ok());
    }(http, url));
    // Three sends reached the server, not four.
    EXPECT_EQ(fake_->requests().size(), 3u);
}

TEST_F(HttpClientTest, SendsExactlyOurHeadersInOrder) {
    HttpClient http;
    std::string url = fake_->url() + "/ingest/config";
    run_coro([](HttpClient http, std::string url) -> awaitable<void> {
        HttpRequest r = post(url, std::string(5000, 'x'));
        HttpResult res = co_await http.send(std::move(r));
        EXPECT_TRUE(res.ok());
    }(http, url));
    Json reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : reqs[0]["headers"]) names.push_back(h[0].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
}

TEST_F(HttpClientTest, StreamsBodyFromFileAndResponseToFile) {
    HttpClient http;
    auto dir = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string data;
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
    { std::ofstream(dir / "in.bin", std::ios::binary) << data; }
    std::string url = fake_->url();
    std::string key;
    run_coro([](HttpClient http, std::string url, std::filesystem::path dir, std::string& key,
                std::size_t size) -> awaitable<void> {
        std::optional<HttpRequest> put = co_await presigned_put(http, url, key);
        if (!put) co_return;
        put->headers = {{"Content-Type", "application/x-parquet"}};
        put->body_file.reset(std::fopen((dir / "in.bin").c_str(), "rb"));
        put->body_file_size = size;
        HttpResult r = co_await http.send(std::move(*put));
        EXPECT_TRUE(r.ok());
        if (r.ok()) { EXPECT_EQ(r.value().status, 200); }

        HttpRequest get;
        get.url = url + "/_fake/upload?key=" + key;
        const int out = ::open((dir / "out.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        get.response_fd = [out] { return out; };
        HttpResult g = co_await http.send(std::move(get));
        ::close(out);
        EXPECT_TRUE(g.ok());
        if (g.ok()) { EXPECT_TRUE(g.value().body.empty()); }
    }(http, url, dir, key, data.size()));
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, data);
    std::filesystem::remove_all(dir);
}

// The fake's copy of `data`, stored by a PUT: a GET of the URL returned
// answers it.
std::string stored_upload_url(HttpClient& http, const std::string& url, const std::string& data) {
    return run_coro([](HttpClient http, std::string url, const std::string& data) -> awaitable<std::string> {
        std::string key;
        std::optional<HttpRequest> put = co_await presigned_put(http, url, key);
        if (!put) co_return std::string();
        put->borrowed_body = data;
        HttpResult p = co_await http.send(std::move(*put));
        EXPECT_TRUE(p.ok() && p.value().status == 200);
        co_return url + "/_fake/upload?key=" + key;
    }(http, url, data));
}

HttpResult get_into(HttpClient& http, const std::string& url, std::function<int()> response_fd) {
    HttpRequest get;
    get.url = url;
    get.response_fd = std::move(response_fd);
    return run_coro(http.send(std::move(get)));
}

// A body into a descriptor: whatever the file held goes, every byte of the
// body arrives, at buffer boundaries and past them, an empty body included.
TEST_F(HttpClientTest, ResponseDescriptorIsStartedOverAndGetsTheWholeBody) {
    HttpClient http;
    const std::size_t mib = std::size_t(1) << 20;
    for (std::size_t size : {std::size_t(0), std::size_t(100000), mib, 2 * mib + 12345}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
        const std::string url = stored_upload_url(http, fake_->url(), data);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        const int fd = ::fileno(f);
        const std::string stale(3 * mib, 's');
        ASSERT_EQ(::write(fd, stale.data(), stale.size()), ssize_t(stale.size()));
        HttpResult r = get_into(http, url, [fd] { return fd; });
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_TRUE(r.value().body.empty());
        EXPECT_EQ(r.value().body_size, size);
        std::string back(::lseek(fd, 0, SEEK_END), '\0');
        ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
        EXPECT_TRUE(back == data) << back.size();
        std::fclose(f);
    }
}

// A descriptor that cannot be had, or whose writes fail in the body or only
// at the last write, each reported as such with the system's reason.
TEST_F(HttpClientTest, ResponseDescriptorFailuresSayWhere) {
    HttpClient http;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    struct Case {
        const char* name;
        std::size_t size;
        std::function<int()> fd;
        bool create, write, flush;
        int code;
    };
    const Case cases[] = {
        {"refused", 10, [] { return -EACCES; }, true, false, false, EACCES},
        {"full at the end", 1000, [full] { return full; }, false, true, true, ENOSPC},
        {"full in the body", (std::size_t(3) << 20) + 1, [full] { return full; }, false, true, false, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult r = get_into(http, stored_upload_url(http, fake_->url(), std::string(c.size, 'b')), c.fd);
        ASSERT_FALSE(r.ok());
        const HttpError& e = r.error();
        EXPECT_EQ(e.kind, HttpErrorKind::Body);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(std::tuple(e.file_create_failed, e.file_write_failed, e.file_flush_failed, e.file_errno),
                  std::tuple(c.create, c.write, c.flush, c.code));
    }
    ::close(full);
}

// A body the caller keeps goes out byte for byte, in a POST and a PUT.
TEST_F(HttpClientTest, BorrowedBodiesAreSentAsTheyLie) {
    HttpClient http;
    const std::string json = R"({"run_id":"r","python_heartbeat_age_ms":7})";
    std::string data;
    for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 13));
    std::string url = fake_->url();
    std::string key;
    run_coro([](HttpClient http, std::string url, const std::string& json, const std::string& data,
                std::string& key) -> awaitable<void> {
        HttpRequest beat = post(url + "/ingest/heartbeat", "");
        beat.borrowed_body = json;
        HttpResult r = co_await http.send(std::move(beat));
        EXPECT_TRUE(r.ok() && r.value().status == 200);
        std::optional<HttpRequest> put = co_await presigned_put(http, url, key);
        if (!put) co_return;
        put->borrowed_body = data;
        HttpResult p = co_await http.send(std::move(*put));
        EXPECT_TRUE(p.ok() && p.value().status == 200);
        HttpRequest get;
        get.url = url + "/_fake/upload?key=" + key;
        HttpResult g = co_await http.send(std::move(get));
        EXPECT_TRUE(g.ok());
        if (g.ok()) { EXPECT_TRUE(g.value().body == data); }
    }(http, url, json, data, key));
    Json reqs = fake_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0]["body"], json);
}

// Credentials follow a redirect within the origin but never to another one.
TEST_F(HttpClientTest, RedirectsDropCredentialsAcrossOrigins) {
    FakeIngestProcess other;
    fake_->script("/ingest/config", R"([{"status":307,"headers":{"Location":"/ingest/heartbeat"}}])");
    fake_->script("/ingest/heartbeat",
                  R"([{"status":307,"headers":{"Location":")" + other.url() + R"(/ingest/stop?x=1"}}])");
    HttpClient http;
    HttpRequest r = post(fake_->url() + "/ingest/config", "{}");
    r.headers.insert(r.headers.begin(), {"CF-Access-Client-Secret", "cf-secret"});
    HttpResult res = run_coro(http.send(std::move(r)));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value().status, 200);
    Json here = fake_->requests();
    ASSERT_EQ(here.size(), 2u);
    EXPECT_EQ(here[1]["path"], "/ingest/heartbeat");
    EXPECT_EQ(here[1]["body"], "{}");  // 307 keeps method and body
    EXPECT_EQ(here[1]["headers"][1], Json::array({"CF-Access-Client-Secret", "cf-secret"}));
    Json there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0]["path"], "/ingest/stop");
    for (const auto& h : there[0]["headers"]) {
        EXPECT_NE(h[0], "Authorization");
        EXPECT_NE(h[0], "CF-Access-Client-Secret");
    }
}

// Each header by which the program sends a secret stays behind when a
// redirect leaves the origin, by another port or another host name, however
// its name is cased; a header that carries none goes along.
TEST_F(HttpClientTest, RedirectsDropEverySecretHeaderAcrossOrigins) {
    const std::vector<HttpHeader> secrets = {
        {"Authorization", "Basic YXBpOndiLWtleQ=="},
        {"Proxy-Authorization", "Basic cHJveHk6cHc="},
        {"Cookie", "session=s3cret"},
        {"CF-Access-Client-Id", "cf-id"},
        {"CF-Access-Client-Secret", "cf-secret"},
        {"X-ClickHouse-User", "importer"},
        {"X-ClickHouse-Key", "ch-password"},
        {"x-clickhouse-key", "ch-password-lower"},
        {"X-Sentry-Auth", "Sentry sentry_key=public-key, sentry_version=7"},
    };
    FakeIngestProcess other;
    struct Target {
        const char* what;
        std::string url;
        FakeIngestProcess* server;
    };
    const std::vector<Target> targets = {
        {"another port", other.url(), &other},
        {"another host name", "http://localhost:" + std::to_string(fake_->port()), fake_},
    };
    // Whether a recorded request carried `header` (by value: the name's case
    // is the client's to choose).
    auto carried = [](const Json& request, const HttpHeader& header) {
        for (const auto& h : request["headers"])
            if (h[1] == header.value) return true;
        return false;
    };
    const HttpHeader plain{"X-Trace-Id", "trace-7f3a"};
    HttpClient http;
    for (const Target& target : targets) {
        for (const HttpHeader& secret : secrets) {
            SCOPED_TRACE(std::string(target.what) + ": " + secret.name);
            fake_->reset();
            other.reset();
            fake_->script("/ingest/config",
                          R"([{"status":307,"headers":{"Location":")" + target.url + R"(/ingest/stop"}}])");
            HttpRequest r = post(fake_->url() + "/ingest/config", "{}");
            r.headers = {secret, plain};
            HttpResult res = run_coro(http.send(std::move(r)));
            ASSERT_TRUE(res.ok()) << res.error().detail;
            EXPECT_EQ(res.value().status, 200);
            EXPECT_TRUE(carried(fake_->requests().at(0), secret));  // the origin gets it
            Json hop = target.server->requests().back();
            EXPECT_EQ(hop["path"], "/ingest/stop");
            EXPECT_FALSE(carried(hop, secret));
            EXPECT_TRUE(carried(hop, plain));
        }
    }
}

// A server that accepts but never answers: the request ends at the total
// time-out as a Timeout.
TEST(HttpClient, SilentServerTimesOut) {
    boost::asio::io_context server_ctx;
    boost::asio::ip::tcp::acceptor acceptor(server_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int port = acceptor.local_endpoint().port();
    HttpClient http(HttpClientOptions::with(300ms, 5s));
    auto start = std::chrono::steady_clock::now();
    HttpResult r = run_coro(http.send(post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.error().display(),
              "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x): timed out after 0.3 s");
}

// The cause of a time-out names the bound that ran out, also for clients
// without a total bound (those that end silent replies by an idle bound).
TEST(HttpClient, TimeoutCauseNamesTheBoundThatRanOut) {
    struct Case {
        std::chrono::milliseconds total;
        std::optional<std::chrono::milliseconds> connect;
        bool connected;
        std::chrono::milliseconds expired;
    };
    const Case cases[] = {
        {10s, 5s, false, 5s},               // connecting, the shorter connect bound
        {10s, 5s, true, 10s},               // connected: only the total remains
        {10s, 15s, false, 10s},             // the total is shorter than the connect bound
        {10s, std::nullopt, false, 10s},    // curl's own 300 s connect bound is longer
        {0ms, 5s, false, 5s},               // no total bound: the connect one
        {0ms, std::nullopt, false, 300s},   // no bound set at all: curl's 300 s
        {0ms, 5s, true, 5s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expired_timeout(c.total, c.connect, c.connected), c.expired)
            << c.total.count() << " " << (c.connect ? c.connect->count() : -1) << " " << c.connected;
    }
}

// Answers the one request it gets on 127.0.0.1 with `reply` as it stands.
class CannedReply {
public:
    explicit CannedReply(std::string reply)
        : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, reply = std::move(reply)] {
              boost::system::error_code ec;
              auto peer = acceptor_.accept(ec);
              if (ec) return;
              char request[4096];
              peer.read_some(boost::asio::buffer(request), ec);
              boost::asio::write(peer, boost::asio::buffer(reply), ec);
              peer.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
          }) {}
    ~CannedReply() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }

private:
    boost::asio::io_context ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Replies curl refuses with words of its own that would mislead ("builder
// error", "Out of memory"): the failure says what is wrong with the reply.
TEST(HttpClient, AMalformedReplyHeadSaysWhatIsWrong) {
    const std::pair<std::string, std::string> cases[] = {
        {"garbage here\r\nContent-Length: 0\r\n\r\n", "the first line of the reply is not an HTTP status line"},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n",
         "a header line of the reply is longer than 100 KiB"},
    };
    for (const auto& [reply, cause] : cases) {
        CannedReply server(reply);
        HttpClient http(HttpClientOptions::with(30s, 5s));
        HttpResult r = run_coro(http.send(post(server.url(), "{}")));
        ASSERT_FALSE(r.ok()) << cause;
        EXPECT_EQ(r.error().display(), "error sending request for url (" + server.url() + "): " + cause);
    }
}

// A failure keeps the words of its kind and adds its cause: how short a
// body fell, or that redirects went on past the bound.
TEST(HttpClient, AFailureNamesItsCauseAfterItsKind) {
    struct Case {
        std::string reply;
        int max_redirects;
        std::string words;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 10,
         "request or response body error for url ({}): the reply ended 97 bytes before its Content-Length"},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\n", 10,
         "request or response body error for url ({}): the reply ended 10 bytes before its Content-Length"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 10,
         "request or response body error for url ({}): the reply ended before its last chunk"},
        {"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", 0,
         "error following redirect for url ({}): too many redirects"},
    };
    for (const auto& c : cases) {
        CannedReply server(c.reply);
        HttpClientOptions options = HttpClientOptions::with(30s, 5s);
        options.max_redirects = c.max_redirects;
        HttpClient http(options);
        HttpResult r = run_coro(http.send(post(server.url(), "{}")));
        ASSERT_FALSE(r.ok()) << c.words;
        std::string words = c.words;
        words.replace(words.find("{}"), 2, server.url());
        EXPECT_EQ(r.error().display(), words);
    }
}

// A port nobody listens on: the text says so, not only "error sending".
TEST(HttpClient, RefusedConnectionNamesTheCause) {
    int port;
    {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    HttpClient http(HttpClientOptions::with(5s, 2s));
    HttpResult r = run_coro(http.send(post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(r.error().display(),
              "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x): connection refused");
    // A user and password written into the URL stay out of the message.
    HttpResult with_user =
        run_coro(http.send(post("http://ch-user:ch-secret@127.0.0.1:" + std::to_string(port) + "/x?q=1", "{}")));
    ASSERT_FALSE(with_user.ok());
    EXPECT_EQ(with_user.error().display(), "error sending request for url (http://127.0.0.1:" +
                                               std::to_string(port) + "/x?q=1): connection refused");
}

// A URL a service named (here by a redirect) is outside text: a credential
// it quotes, in any form, stays out of the failure's text.
TEST_F(HttpClientTest, FailureAtAUrlAServiceNamedKeepsTheCredentialOut) {
    remember_secret("rd+key/3c9e=Qx");
    int port;
    {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const std::string there = "http://127.0.0.1:" + std::to_string(port);
    fake_->script("/ingest/config", R"([{"status":307,"headers":{"Location":")" + there +
                                        R"(/echo/rd%2Bkey%2F3c9e%3DQx"}}])");
    HttpClient http(HttpClientOptions::with(5s, 2s));
    HttpResult r = run_coro(http.send(post(fake_->url() + "/ingest/config", "{}")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "error sending request for url (" + there + "/echo/<redacted>): connection refused");
}

// The URL a request was built with is the caller's, made from the user's
// input: shown whole, even where it reads like a remembered key (a run named
// like it). A secret URL a service handed over is outside text.
TEST_F(HttpClientTest, FailureAtTheUrlTheCallerBuiltShowsItWhole) {
    remember_secret("own-run-name-7731");
    int port;
    {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const std::string there = "http://127.0.0.1:" + std::to_string(port);
    HttpClient http(HttpClientOptions::with(5s, 2s));
    HttpResult own = run_coro(http.send(post(there + "/runs/own-run-name-7731", "{}")));
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().display(),
              "error sending request for url (" + there + "/runs/own-run-name-7731): connection refused");
    HttpRequest presigned = post(there + "/put/own-run-name-7731?X-Amz-Signature=s", "{}");
    presigned.secret_url = true;
    HttpResult named = run_coro(http.send(std::move(presigned)));
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().display(), "error sending request for url (" + there + "/put/<redacted>): connection refused");
}

// An error's quote of a body: at most the limit, between two characters,
// then the count of what was left out (of the body as text).
TEST(HttpClient, QuotedBodyIsBoundedAndCounted) {
    HttpResponse r;
    r.body = std::string(100000, 'a');
    EXPECT_EQ(r.quoted_text(10), "aaaaaaaaaa\u2026 (99,990 more bytes)");
    EXPECT_EQ(r.quoted_text(), std::string(kQuotedReplyBytes, 'a') + "\u2026 (34,464 more bytes)");
    r.body = "short";
    EXPECT_EQ(r.quoted_text(), "short");
    r.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
    r.body = "caf\xe9 au lait";
    EXPECT_EQ(r.quoted_text(4), "caf\u2026 (10 more bytes)");
}

TEST(HttpClient, CancelledRequestEndsPromptly) {
    boost::asio::io_context server_ctx;
    boost::asio::ip::tcp::acceptor acceptor(server_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int port = acceptor.local_endpoint().port();
    HttpClient http(HttpClientOptions::with(60s));
    auto start = std::chrono::steady_clock::now();
    HttpResult r = run_coro([](HttpClient http, int port) -> awaitable<HttpResult> {
        CancelToken token;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, [token]() -> awaitable<void> {
            co_await sleep_for(50ms);
            token.cancel();
        }, boost::asio::detached);
        co_return co_await http.send(post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}"), &token);
    }(http, port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
}

TEST(HttpClient, ConnectFailureAndBadUrl) {
    boost::asio::io_context ctx;
    int port;
    {
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    HttpClient http(HttpClientOptions::with(5s));
    HttpResult r = run_coro(http.send(post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
    HttpResult b = run_coro(http.send(post("not a url", "{}")));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind, HttpErrorKind::Builder);
    EXPECT_EQ(b.error().display(), "builder error");
    HttpRequest bad = post("http://127.0.0.1:1/x", "{}");
    bad.headers.push_back({"Authorization", "Bearer a\nb"});
    HttpResult h = run_coro(http.send(std::move(bad)));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind, HttpErrorKind::Builder);
}

TEST(HttpStatus, ReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(redact_url("https://s3/bucket/key?X-Sig=secret#f"), "https://s3/bucket/key");
    EXPECT_EQ(redact_url("https://u:p@s3/key?X-Sig=secret"), "https://s3/key");
    for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
             {"http://u:p@h:8123/x?a=b@c", "http://h:8123/x"},
             {"http://u:p%40w@h", "http://h"},
             {"https://a@b@h/p", "https://h/p"},
             {"http://h/p@q", "http://h/p@q"},
             {"h:1/x", "h:1/x"}})
        EXPECT_EQ(redact_url(in), out) << in;
}

}  // namespace
}  // namespace velmora
