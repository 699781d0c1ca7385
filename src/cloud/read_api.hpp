#pragma once
// The client of the platform's read services (metrics, assets, metadata):
// one GET and one POST of JSON, each sent once with the Bearer key. Callers
// build complete URLs from the three base URLs; every failure comes back as
// one readable message ("Request failed: ...", "API error ...", "Invalid
// JSON response: ...").

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// A reply held in memory (a listing, a JSON reply) is bounded as a whole; a
// body streamed to a file (metric pages, exports) only until it begins, and
// then by the rate floor (HttpRateFloor): a reply that keeps flowing is never
// cut off, however long the whole download takes.
inline constexpr std::chrono::seconds kReadApiTotalTimeout{10};
// Until the reply begins (connect, send, wait for the head), and then between
// two pieces of a reply.
inline constexpr std::chrono::seconds kReadApiIdleTimeout{10};
inline constexpr std::chrono::seconds kReadApiConnectTimeout{5};
// Exports run to hundreds of megabytes: read them in large pieces.
inline constexpr long kReadApiReceiveBuffer = 512 * 1024;
// The largest JSON reply held in memory: listings and summaries; metric
// pages are spooled to a file and not bounded by it.
inline constexpr std::uint64_t kReadApiReplyBytes = std::uint64_t(16) << 20;

// A plain value; copies share the connection pool.
struct ReadApiClient {
    std::string api_key;       // sent unchanged as the Bearer token
    std::string metrics_url;   // base URLs without trailing "/"
    std::string assets_url;
    std::string metadata_url;
    HttpClient http;
};

ReadApiClient new_read_api_client(std::string api_key, std::string_view metrics_url, std::string_view assets_url,
                                  std::string_view metadata_url);

// The client's HTTP options: 10 s for a whole request whose reply is held in
// memory, the rate floor for a streamed one, 5 s to connect, 10 s of
// silence ends it, a large receive buffer.
HttpClientOptions read_api_http_options();

// The request of a read call, with the Bearer header.
HttpRequest read_api_request(const ReadApiClient& client, std::string method, std::string url);

// A POST of `body` as compact JSON, with the Bearer header.
HttpRequest read_api_post_request(const ReadApiClient& client, std::string url, const Json& body);

// The message of a reply whose status is outside 200-299:
// "API error 404 Not Found: <body text>".
Error read_api_status_error(const HttpResponse& response);

// The message of a request that got no usable reply: "Request failed: ...".
Error read_api_transport_error(const HttpError& error);

// Sends one request: its 2xx reply, or the message of what went wrong. A
// body that broke off after a 2xx head is "<body_failure>: ..."; a response
// file that could not be written is the system's own error.
boost::asio::awaitable<Result<HttpResponse>> read_api_send(const ReadApiClient& client, HttpRequest req,
                                                           std::string_view body_failure = "Request failed");

// A 2xx reply body, any JSON value, read in place rather than built into a
// tree: a reply within the size limit costs a few times its text, whatever
// its shape.
Result<JsonView> decode_read_api_view(std::string body);
boost::asio::awaitable<Result<JsonView>> read_api_get_view(const ReadApiClient& client, std::string url);
boost::asio::awaitable<Result<JsonView>> read_api_post_view(const ReadApiClient& client, std::string url,
                                                            const Json& body);
// The same POST, answering with the body of the reply unread.
boost::asio::awaitable<Result<std::string>> read_api_post_text(const ReadApiClient& client, std::string url,
                                                               const Json& body);

// A project name or run id that would make the request reach another path
// once the URL is normalised ("", "." and ".."), refused before any request.
Status check_path_segment(std::string_view what, std::string_view value);

}  // namespace velmora
