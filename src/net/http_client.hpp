#pragma once
// The HTTP client of the program: libcurl's multi interface driven by the
// Asio loop (curl tells us which sockets to watch and when its timer is due;
// no thread per request), exposed as co_await-able requests.
//
//   HttpClient http({.total_timeout = 10s, .connect_timeout = 5s});
//   HttpRequest req{.method = "POST", .url = url, .headers = {...}, .body = text};
//   HttpResult r = co_await http.send(std::move(req), &cancel);
//
// Copies of a client share one connection pool per io_context. Requests may
// be started from any thread: all curl work of one pool runs on a strand.
// Redirects are followed by us, not by curl, so that credentials (every
// header that carries a key, a password or a token: Authorization, the
// Cloudflare Access, ClickHouse and Sentry ones, cookies) never travel to
// another origin. A request marked `secret_url` (a presigned URL) never shows
// its query string in an error text or a log line.

#include <utility>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "net/http_head.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

// Owns a FILE* that a request streams its body from.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, after the Host header.
    HttpHeaders headers;
    // The body held in memory (POST/PUT); ignored when `body_file` is set.
    std::string body;
    // A body the caller keeps instead, sent from where it lies (a large body
    // is not copied for each attempt); used when `body` is empty. It must
    // outlive the send.
    std::string_view borrowed_body;
    // A body shared with the caller and kept alive by the request (the same
    // text for every attempt of a retried request, never copied); used when
    // `body` is empty.
    std::shared_ptr<const std::string> shared_body;
    // A body streamed from an open file in chunks, with a known length.
    FilePtr body_file;
    std::uint64_t body_file_size = 0;
    // Where the body of a 2xx response goes instead of memory: called once
    // such a response arrives (also with an empty body), so that a refused
    // request makes nothing, it gives a descriptor that the caller keeps
    // owning, or a negative errno when none can be had (a failed creation).
    // The request writes through a copy of the descriptor, so a request
    // cancelled early never writes into one the caller has closed. A regular
    // file is started over (emptied, written from its start) by each 2xx
    // response, and refused with ENOSPC before its first byte when its file
    // system has no room for the announced length. The body of any other
    // status stays in memory.
    std::function<int()> response_fd;
    // A size a service listed for the body of a 2xx reply: a body longer
    // than it fails (HttpErrorKind::Body, "the reply is longer than its
    // listed size of N bytes") at its first byte past it, which is never
    // taken. Without one, `length_bounds_body` bounds it by the reply's
    // Content-Length the same way, also where the body comes in chunks.
    std::optional<std::uint64_t> listed_body_bytes;
    bool length_bounds_body = false;
    // The URL is a secret (presigned) that a service named: errors show it
    // without its query, and as text from outside (redact_outside_text).
    bool secret_url = false;
    // The URL is requested exactly as written, dot segments included: a
    // service named it (a file or presigned URL, a redirect's absolute
    // target), and what it signed is the path as it stands.
    bool path_as_is = false;

    // The in-memory body to send: `body`, else `borrowed_body`.
    std::string_view payload() const {
        if (!body.empty()) return body;
        return shared_body ? std::string_view(*shared_body) : borrowed_body;
    }
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    // The body, unless it was streamed to the request's `response_fd`.
    std::string body;
    // The length of the body, also of one streamed to a descriptor.
    std::uint64_t body_size = 0;
    // The URL that answered (after redirects), for messages.
    std::string url;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // The body as text: UTF-8 with invalid bytes replaced by U+FFFD, or
    // ISO-8859-1 when the Content-Type names that charset.
    std::string text() const;
    // The body as an error quotes it (quoted_outside_text): at most `limit`
    // bytes, every remembered credential taken out, then how many bytes
    // were left out. Only the start of a long body is read.
    std::string quoted_text(std::size_t limit = kQuotedReplyBytes) const;
};

// How a request failed without a usable response. The texts follow one
// form: "<kind text> for url (<url>)", or the kind text alone when the URL
// itself could not be parsed, then ": <cause>" when the cause is known.
// A request is sent at most once per send(): when a reused connection dies
// without a reply the result is a Send error, never a silent second send,
// so that retry policies see every attempt.
enum class HttpErrorKind {
    Builder,    // "builder error": bad URL or header value
    Connect,    // "error sending request": name resolution, TCP or TLS set-up failed
    Timeout,    // "error sending request": time-out before the response head
    Send,       // "error sending request": other failures before the response head
    Body,       // "request or response body error": failure while the body was read
    Redirect,   // "error following redirect"
    Cancelled,  // "request cancelled"
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Send;
    // The URL as it may be shown: never its user and password; the URL the
    // request was built with as it is (velmora made it from the user's
    // input); one a service named (a secret URL without its query, one a
    // redirect brought in) with the remembered credentials taken out.
    std::string url;
    // curl's own explanation, for debug logs. It may quote a request, so the
    // credentials the process remembers are taken out of it
    // (redact_outside_text).
    std::string detail;
    // True for time-outs, also of the Body kind (head in time, body too slow).
    bool timed_out = false;
    // The status of a response head that arrived before the failure, or 0.
    int status = 0;
    // The response descriptor could not be had or written: errno, else 0.
    int file_errno = 0;
    bool file_create_failed = false;
    bool file_write_failed = false;
    // Of a failed write: every byte was taken, the flush at the end failed.
    bool file_flush_failed = false;
    // The body held in memory passed the client's `max_body_bytes`: the
    // same request would meet the same reply, so it is no passing failure.
    bool body_too_large = false;
    // Why, in a few words ("connection refused", "timed out after 10 s"),
    // shown after the URL; empty when nothing more is known.
    std::string cause = {};

    std::string display() const;
    // Worth another attempt, as far as the transport can tell: neither
    // cancelled nor a reply too large to hold.
    bool may_pass() const { return kind != HttpErrorKind::Cancelled && !body_too_large; }
};

class HttpResult {
public:
    HttpResult() : v_(HttpError{}) {}
    HttpResult(HttpResponse r) : v_(std::move(r)) {}
    HttpResult(HttpError e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    HttpResponse& value() { return std::get<0>(v_); }
    const HttpResponse& value() const { return std::get<0>(v_); }
    const HttpError& error() const { return std::get<1>(v_); }

private:
    std::variant<HttpResponse, HttpError> v_;
};

// The bound on a reply held in memory when a client names none.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = std::uint64_t(16) << 20;

// The least a body streamed to a descriptor must keep bringing: fewer than
// `min_bytes` in the `window` before any moment `window` or more after its
// first byte ends it as a time-out. A body that keeps flowing faster may
// take as long as it takes.
struct HttpRateFloor {
    std::uint64_t min_bytes = 1024;
    std::chrono::milliseconds window{60000};
};

struct HttpClientOptions {
    static HttpClientOptions with(std::chrono::milliseconds total,
                                  std::optional<std::chrono::milliseconds> connect = std::nullopt) {
        HttpClientOptions o;
        o.total_timeout = total;
        o.connect_timeout = connect;
        return o;
    }

    // Bounds one request as a whole, from its first hop to its last
    // redirect's: connect, send, response and body; a body streamed to a
    // request's `response_fd` is bounded by the `streamed_rate_floor`
    // instead, once it begins, when one is set (the hops before it still
    // count against the total).
    // Zero: no bound on the whole (see idle_timeout). Kept on velmora's own
    // timer, as are the idle time-out and the rate floor.
    std::chrono::milliseconds total_timeout{30000};
    // Bounds connecting (TCP and TLS); none means only the total applies.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Ends a request when nothing arrives for this long: from the start until
    // the reply begins, then between two pieces of the reply. A reply that
    // keeps flowing is never cut off by it.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Bytes read from the socket at a time (curl's receive buffer, 16 KiB
    // unless set; at most 10 MiB). Large replies arrive in fewer, larger
    // pieces, each costing one trip through the event loop.
    std::optional<long> receive_buffer_bytes;
    // Idle connections kept for reuse (curl keeps them per pool, not per host).
    std::optional<unsigned> max_idle_connections;
    int max_redirects = 10;
    // The most a reply body held in memory may grow to; past it the request
    // fails (HttpErrorKind::Body with `body_too_large`). Each service client
    // sets its own, with room above what its replies hold; a body streamed
    // to a request's `response_fd` is bounded by the disk alone.
    std::uint64_t max_body_bytes = kDefaultMaxReplyBytes;
    // The rate a body streamed to a request's `response_fd` must keep (the
    // total time-out then no longer bounds it); none: the total does.
    std::optional<HttpRateFloor> streamed_rate_floor;
};

class HttpClient {
public:
    // For tests only, test_time_limit() (async/clock.hpp) replaces every
    // time bound of the options past connecting: a total that is set, the
    // idle time-out, the rate floor's window.
    explicit HttpClient(HttpClientOptions options = {});

    const HttpClientOptions& options() const;

    // Sends one request, following redirects. Ends early with a Cancelled
    // error when `cancel` fires.
    boost::asio::awaitable<HttpResult> send(HttpRequest request, const CancelToken* cancel = nullptr) const;

    // Connections opened so far by this client (all io_contexts); tests use
    // it to check reuse.
    std::uint64_t connections_opened() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The time-out that ended a transfer curl timed out, for the error's cause:
// while no connection stood, the connect bound (curl's 300 s when none is
// set) if it is the shorter one; else the total bound. A client without a
// total bound (zero) can only have run out of the connect one.
std::chrono::milliseconds expired_timeout(std::chrono::milliseconds total,
                                          std::optional<std::chrono::milliseconds> connect, bool connected);

// How an error quotes a reply body given as its bytes: the one form for
// every such quote (quoted_outside_text over the body read as text: UTF-8
// with invalid bytes replaced, or ISO-8859-1). Only the start of a long
// body is read; the bytes past the quote are counted.
std::string quoted_body(std::string_view body, std::size_t limit = kQuotedReplyBytes, bool latin1 = false);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// The URL with its query and fragment removed, for messages about secret URLs.
std::string redact_url(std::string_view url);

// Same scheme, host and port (default ports filled in); false when either
// URL does not parse.
bool same_origin(std::string_view a, std::string_view b);

// True when a header value can be sent: no control characters but tab.
bool valid_header_value(std::string_view value);

}  // namespace velmora
