#pragma once
// Our client of the Convex sync WebSocket: one connection per client, a
// worker task that reads the server's messages and hands each query result
// to its subscription. TLS (wss) for https deployments, plain ws for http.
//
//   auto client = co_await ConvexClient::connect(url);
//   auto sub = co_await client->subscribe("runs:getForAgent", args);
//   std::optional<ConvexResult> item = co_await sub->next();  // nullopt: stream ended
//
// The stream of every subscription ends when the connection closes, on a
// FatalError, on a message that does not decode, or when the server has
// sent nothing (not even a Ping) for the idle limit. Releasing the client
// closes its connection.

#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "net/url_policy.hpp"
#include "watch/convex_protocol.hpp"

namespace velmora {

struct ConvexClientOptions {
    // Bounds name resolution, TCP, TLS and the WebSocket handshake together.
    std::chrono::milliseconds connect_timeout{30000};
    // Silence from the server past this ends every stream.
    std::chrono::milliseconds idle_timeout{60000};
};

class ConvexConnection;

// The stream of one query's results.
class ConvexSubscription {
public:
    ConvexSubscription(Receiver<ConvexResult> rx, std::shared_ptr<ConvexConnection> conn)
        : rx_(std::move(rx)), conn_(std::move(conn)) {}

    // The next result; nullopt when the stream ended (or `cancel` fired:
    // check the token to tell the two apart).
    boost::asio::awaitable<std::optional<ConvexResult>> next(const CancelToken* cancel = nullptr);

    // Why the connection ended, where the server's message was the cause
    // the user can act on (one past the bound of a message); else empty.
    std::string end_cause() const;

private:
    Receiver<ConvexResult> rx_;
    std::shared_ptr<ConvexConnection> conn_;
};

class ConvexClient {
public:
    // Connects to a deployment URL (http:// or https://, optionally with a
    // path prefix) at <url>/api/<version>/sync and says Connect.
    static boost::asio::awaitable<Result<ConvexClient>> connect(std::string deployment_url,
                                                                ConvexClientOptions options = {});

    ConvexClient(ConvexClient&&) noexcept = default;
    ConvexClient& operator=(ConvexClient&& other) noexcept;
    ~ConvexClient();

    // Adds the query with its one argument object; results arrive on the
    // subscription, the first being the current value.
    boost::asio::awaitable<Result<ConvexSubscription>> subscribe(std::string udf_path, Json args);

private:
    explicit ConvexClient(std::shared_ptr<ConvexConnection> conn) : conn_(std::move(conn)) {}
    std::shared_ptr<ConvexConnection> conn_;
};

// The pieces of a deployment URL that the connection needs.
struct ConvexEndpoint {
    bool tls = false;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string target;  // "/api/<version>/sync" after any path prefix
};

// Fails for a URL that does not parse or whose scheme is not http(s).
Result<ConvexEndpoint> convex_endpoint(std::string_view deployment_url);

}  // namespace velmora
