#include "watch/convex_client.hpp"

#include <map>
#include <mutex>
#include <random>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "async/clock.hpp"
#include "net/url.hpp"
#include "watch/watch_record.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// The protocol version in the sync path; the server speaks the same
// messages for every client version it accepts.
constexpr std::string_view kSyncVersion = "1.48.0";

// The results a subscription holds that its reader has not taken yet. A
// reader slower than the deployment (a printer waiting on a full pipe)
// holds back the reading of the connection once they are queued: nothing is
// dropped, and nothing piles up without end.
constexpr std::size_t kQueuedResults = 4;

std::string random_session_id() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string id = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : id) {
        if (c == 'x') c = "0123456789abcdef"[hex(rd)];
        if (c == 'y') c = "89ab"[hex(rd) & 3];
    }
    return id;
}

}  // namespace

// One WebSocket, plain or TLS, behind the few operations the worker needs.
// Every call runs on the connection's strand.
class WsTransport {
public:
    virtual ~WsTransport() = default;
    virtual asio::awaitable<beast::error_code> write(std::string text) = 0;
    // One whole message; silence for `idle` while it waits ends it (and the
    // connection) with a time-out.
    virtual asio::awaitable<beast::error_code> read(std::string& out, std::chrono::milliseconds idle) = 0;
    virtual void close() = 0;
};

template <class Next>
class WsTransportImpl final : public WsTransport {
public:
    template <class... A>
    explicit WsTransportImpl(A&&... a) : ws(std::forward<A>(a)...) {}

    asio::awaitable<beast::error_code> write(std::string text) override {
        beast::error_code ec;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    asio::awaitable<beast::error_code> read(std::string& out, std::chrono::milliseconds idle) override {
        beast::error_code ec;
        buffer.clear();
        // Silence counts only while a read waits, from its start or its last
        // piece: a reader that holds the results back holds back the
        // reading, and the time it takes is not the server's silence.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto silent = std::make_shared<bool>(false);
        do {
            auto armed = std::make_shared<bool>(true);
            timer.expires_after(idle);
            // Runs on the connection's strand, as the read does.
            timer.async_wait([this, armed, silent](beast::error_code e) {
                if (e || !*armed) return;
                *silent = true;
                close();
            });
            co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
            *armed = false;
            timer.cancel();
        } while (!ec && !ws.is_message_done());
        if (*silent) ec = beast::error::timeout;
        if (!ec) out = beast::buffers_to_string(buffer.data());
        co_return ec;
    }
    void close() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
    }

    // Without permessage-deflate, which this client never offers.
    websocket::stream<Next, false> ws;
    beast::flat_buffer buffer;
};

class ConvexConnection : public std::enable_shared_from_this<ConvexConnection> {
public:
    ConvexConnection(Strand strand, std::chrono::milliseconds idle_timeout)
        : strand_(std::move(strand)), idle_timeout_(idle_timeout) {}

    Strand strand_;
    std::chrono::milliseconds idle_timeout_;
    std::unique_ptr<WsTransport> transport_;

    std::mutex mu_;
    std::map<std::uint64_t, Sender<ConvexResult>> subs_;
    std::uint64_t next_query_id_ = 0;
    std::uint64_t query_set_version_ = 0;
    bool ended_ = false;
    // Why the server's messages ended the connection, when it says more
    // than that it closed.
    std::string end_cause_;

    // Ends the connection, and the streams, which a worker may be waiting
    // to hand a result to.
    void close() {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            if (self->transport_) self->transport_->close();
        });
        end_streams();
    }

    // Ends every stream: the subscriptions see their end once they have
    // read what was already delivered.
    void end_streams() {
        std::map<std::uint64_t, Sender<ConvexResult>> subs;
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            subs.swap(subs_);
        }
        for (auto& [id, tx] : subs) tx.close();
    }

    // Hands each result to its subscription, waiting while one has no room:
    // the next message is not read until then.
    asio::awaitable<void> deliver(ConvexServerMessage& msg) {
        for (auto& u : msg.updates) {
            std::optional<Sender<ConvexResult>> tx;
            {
                std::lock_guard lock(mu_);
                auto it = subs_.find(u.query_id);
                if (it != subs_.end()) tx = it->second;
            }
            // False once the subscription is gone: its result goes nowhere.
            if (tx) (void)co_await tx->send(std::move(u.result));
        }
        std::lock_guard lock(mu_);
        for (auto id : msg.removed) {
            auto it = subs_.find(id);
            if (it != subs_.end()) {
                it->second.close();
                subs_.erase(it);
            }
        }
    }

    static asio::awaitable<void> worker(std::shared_ptr<ConvexConnection> self) {
        TransitionChunks chunks;
        std::string text;
        for (;;) {
            beast::error_code ec = co_await self->transport_->read(text, self->idle_timeout_);
            if (ec == websocket::error::message_too_big) {
                std::lock_guard lock(self->mu_);
                self->end_cause_ =
                    fmt::format("a message of the server is larger than {} MiB", kConvexMessageBytes >> 20);
            }
            if (ec) break;  // closed, failed, too large or silent past the idle limit
            auto msg = decode_convex_server_message(std::move(text), chunks);
            if (!msg) {
                // The decoder quotes the message only through the quote of
                // outside text.
                std::lock_guard lock(self->mu_);
                self->end_cause_ = "a message of the server could not be read: " + msg.error().display();
                break;
            }
            if (msg->type == ConvexServerMessage::Type::FatalError) break;
            if (msg->type == ConvexServerMessage::Type::Transition) co_await self->deliver(*msg);
        }
        self->transport_->close();
        self->end_streams();
    }
};

Result<ConvexEndpoint> convex_endpoint(std::string_view deployment_url) {
    auto u = parse_url(deployment_url);
    if (!u) return Error::msg(fmt::format("invalid URL: {}", redact_url_credentials(deployment_url)));
    ConvexEndpoint e;
    if (u->scheme == "https") {
        e.tls = true;
    } else if (u->scheme != "http") {
        return Error::msg(fmt::format("unsupported URL scheme `{}`", u->scheme));
    }
    e.host = u->host;
    if (e.host.size() > 1 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
    if (e.host.empty()) return Error::msg(fmt::format("URL has no host: {}", redact_url_credentials(deployment_url)));
    e.port = u->port;
    if (e.port.empty()) e.port = e.tls ? "443" : "80";
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    e.target = fmt::format("{}/api/{}/sync", path, kSyncVersion);
    return e;
}

namespace {

// Closes the socket being set up when the connect limit passes.
// Everything here runs on the connection's strand.
struct ConnectWatchdog {
    explicit ConnectWatchdog(Strand s) : timer(std::move(s)) {}
    asio::steady_timer timer;
    bool fired = false;
    bool done = false;
    std::function<void()> abort;  // stops the step in progress

    void finish() {
        done = true;
        abort = nullptr;
        timer.cancel();
    }
};

Error connect_failure(ConnectWatchdog& watchdog, const beast::error_code& ec) {
    bool fired = watchdog.fired;
    watchdog.finish();
    return Error::msg(fired ? std::string("timed out while connecting") : ec.message());
}

asio::ssl::context& tls_context() {
    static asio::ssl::context* ctx = [] {
        auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return *ctx;
}

// Plain asio layers under the WebSocket: the time limits are the reads' and
// the watchdog's own, so a timed stream would only add code to build.
using TlsStream = asio::ssl::stream<tcp::socket>;

// TCP, then TLS for a TLS stream (name sent and checked), then the
// WebSocket handshake.
template <class Next>
asio::awaitable<Result<std::unique_ptr<WsTransport>>> open_websocket(std::unique_ptr<WsTransportImpl<Next>> t,
                                                                     tcp::resolver::results_type endpoints,
                                                                     const ConvexEndpoint& e,
                                                                     const ConvexClientOptions& options,
                                                                     std::shared_ptr<ConnectWatchdog> watchdog) {
    auto* raw = t.get();
    watchdog->abort = [raw] { raw->close(); };
    beast::error_code ec;
    if constexpr (std::is_same_v<Next, TlsStream>) {
        if (!SSL_set_tlsext_host_name(raw->ws.next_layer().native_handle(), e.host.c_str())) {
            co_return connect_failure(
                *watchdog, beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        raw->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(e.host));
    }
    co_await asio::async_connect(beast::get_lowest_layer(raw->ws), endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return connect_failure(*watchdog, ec);
    if constexpr (std::is_same_v<Next, TlsStream>) {
        co_await raw->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return connect_failure(*watchdog, ec);
    }
    // The idle limit is the reads' own (WsTransport::read): the stream's
    // would run on while a slow reader of the results holds the reading back.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.connect_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    raw->ws.set_option(timeouts);
    raw->ws.read_message_max(kConvexMessageBytes);
    std::string host_header = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
    bool default_port = (e.tls && e.port == "443") || (!e.tls && e.port == "80");
    if (!default_port) host_header += ":" + e.port;
    co_await raw->ws.async_handshake(host_header, e.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || watchdog->fired) co_return connect_failure(*watchdog, ec);
    watchdog->finish();
    co_return std::unique_ptr<WsTransport>(std::move(t));
}

asio::awaitable<Result<std::unique_ptr<WsTransport>>> open_transport(const ConvexEndpoint& e, Strand strand,
                                                                     const ConvexClientOptions& options) {
    tcp::resolver resolver(strand);
    auto watchdog = std::make_shared<ConnectWatchdog>(strand);
    watchdog->abort = [&resolver] { resolver.cancel(); };
    watchdog->timer.expires_after(options.connect_timeout);
    watchdog->timer.async_wait([watchdog](beast::error_code ec) {
        if (ec || watchdog->done) return;
        watchdog->fired = true;
        if (watchdog->abort) watchdog->abort();
    });
    beast::error_code ec;
    auto endpoints = co_await resolver.async_resolve(e.host, e.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return connect_failure(*watchdog, ec);
    Result<std::unique_ptr<WsTransport>> opened = Error::msg("");
    if (e.tls) {
        auto t = std::make_unique<WsTransportImpl<TlsStream>>(strand, tls_context());
        opened = co_await open_websocket(std::move(t), std::move(endpoints), e, options, watchdog);
    } else {
        auto t = std::make_unique<WsTransportImpl<tcp::socket>>(strand);
        opened = co_await open_websocket(std::move(t), std::move(endpoints), e, options, watchdog);
    }
    co_return opened;
}

// (Optional because co_spawn needs a default-constructible result.)
using ConnectOutcome = std::optional<Result<std::shared_ptr<ConvexConnection>>>;

asio::awaitable<ConnectOutcome> connect_on_strand(std::string url, ConvexClientOptions options, Strand strand) {
    auto endpoint = convex_endpoint(url);
    if (!endpoint) co_return std::move(endpoint).take_error();
    auto transport = co_await open_transport(*endpoint, strand, options);
    if (!transport) co_return std::move(transport).take_error();
    auto conn = std::make_shared<ConvexConnection>(strand, options.idle_timeout);
    conn->transport_ = std::move(*transport);
    beast::error_code ec =
        co_await conn->transport_->write(encode_convex_connect(random_session_id(), 0, wall_clock_ms()));
    if (ec) {
        conn->transport_->close();
        co_return Error::msg(ec.message());
    }
    asio::co_spawn(strand, ConvexConnection::worker(conn), asio::detached);
    co_return conn;
}

asio::awaitable<beast::error_code> write_on_strand(std::shared_ptr<ConvexConnection> conn, std::string text) {
    co_return co_await conn->transport_->write(std::move(text));
}

}  // namespace

asio::awaitable<std::optional<ConvexResult>> ConvexSubscription::next(const CancelToken* cancel) {
    co_return co_await rx_.receive(cancel);
}

std::string ConvexSubscription::end_cause() const {
    std::lock_guard lock(conn_->mu_);
    return conn_->end_cause_;
}

asio::awaitable<Result<ConvexClient>> ConvexClient::connect(std::string deployment_url, ConvexClientOptions options) {
    if (auto limit = test_time_limit()) options.idle_timeout = *limit;
    auto ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(ex);
    ConnectOutcome outcome = co_await asio::co_spawn(
        strand, connect_on_strand(std::move(deployment_url), options, strand), asio::use_awaitable);
    Result<std::shared_ptr<ConvexConnection>>& conn = *outcome;
    if (!conn) co_return std::move(conn).take_error();
    co_return ConvexClient(std::move(*conn));
}

ConvexClient& ConvexClient::operator=(ConvexClient&& other) noexcept {
    if (this != &other) {
        if (conn_) conn_->close();
        conn_ = std::move(other.conn_);
    }
    return *this;
}

ConvexClient::~ConvexClient() {
    if (conn_) conn_->close();
}

asio::awaitable<Result<ConvexSubscription>> ConvexClient::subscribe(std::string udf_path, Json args) {
    auto [tx, rx] = make_channel<ConvexResult>(kQueuedResults);
    std::string message;
    {
        std::lock_guard lock(conn_->mu_);
        if (conn_->ended_)
            co_return Error::msg(conn_->end_cause_.empty() ? std::string("connection closed") : conn_->end_cause_);
        std::uint64_t id = conn_->next_query_id_++;
        message = encode_convex_add_query(conn_->query_set_version_++, id, udf_path, args);
        conn_->subs_.emplace(id, tx);
    }
    beast::error_code ec = co_await asio::co_spawn(conn_->strand_, write_on_strand(conn_, std::move(message)),
                                                   asio::use_awaitable);
    if (ec) co_return Error::msg(ec.message());
    co_return ConvexSubscription(std::move(rx), conn_);
}

}  // namespace velmora
