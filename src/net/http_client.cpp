#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "async/clock.hpp"
#include "logging/log.hpp"
#include "console/output.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"
#include "net/url_policy.hpp"
#include "async/waiter.hpp"

namespace velmora {

namespace {

// curl's own default upload buffer, and the most we give it (it copies
// the body through it, so a larger one costs as much memory again).
constexpr curl_off_t kDefaultUploadBuffer = 64 * 1024;
constexpr curl_off_t kMaxUploadBuffer = 512 * 1024;
// A body bound for a descriptor is gathered up to this much per write():
// curl hands it over in pieces of 16 KiB, and a write per piece costs more
// than the copy.
constexpr std::size_t kResponseBufferBytes = std::size_t(1) << 20;

constexpr std::string_view kLogTarget = "velmora::http";

// curl's own bound on the lines of a head. curl does not count a chunked
// body's trailers against it, which reach the header callback all the same:
// we count every line, so that trailers without end fail as a head too
// long does instead of growing without bound.
constexpr std::uint64_t kMaxHeadBytes = 300 * 1024;

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string latin1_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) append_utf8(out, c);
    return out;
}

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) return std::nullopt;
    return UrlParts{parts->scheme, ascii_lowercase(parts->host), parts->port_or_default};
}

bool origins_match(const std::string& a, const std::string& b) {
    auto pa = url_parts(a), pb = url_parts(b);
    return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// Every header by which this program sends a secret (a key, a token, a
// password or the user that goes with one). A redirect to another origin
// gets none of them: a new header of that kind belongs here, or it follows
// a redirect to whatever host the server names.
constexpr std::array<std::string_view, 8> kCredentialHeaders = {
    "Authorization",            // the keys of the ingest service, the read API, the
                                // import control plane, Axiom, Convex and W&B
    "Proxy-Authorization",
    "Cookie",
    "CF-Access-Client-Id",      // Cloudflare Access in front of the ingest service
    "CF-Access-Client-Secret",  // and the import control plane
    "X-ClickHouse-User",        // the ClickHouse user and password
    "X-ClickHouse-Key",
    "X-Sentry-Auth",            // the key of the Sentry DSN
};

bool is_credential_header(std::string_view name) {
    return std::ranges::any_of(kCredentialHeaders, [name](std::string_view h) { return ascii_iequals(name, h); });
}

// "1 KiB" for 1024 bytes, else the bytes.
std::string byte_count_text(std::uint64_t n) {
    if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
    return fmt::format("{} bytes", n);
}

// What the rate floor of a streamed body needs of its past: the arrivals
// that may still count. The window (t - W, t] holds the bytes that arrived
// after t - W: with C bytes in all, it holds fewer than `min_bytes` once
// t - W reaches the first arrival that brought the total past
// C - min_bytes. Arrivals at or below that mark never count again (the
// total only grows), so at most `min_bytes` arrivals are kept.
class RateWindow {
public:
    using Steady = std::chrono::steady_clock;

    void arrived(Steady::time_point at, std::uint64_t n, std::uint64_t min_bytes) {
        if (n == 0) return;
        total_ += n;
        arrivals_.push_back({at, total_});
        while (total_ >= min_bytes && arrivals_.front().total <= total_ - min_bytes) arrivals_.pop_front();
    }

    // When the floor is broken unless more arrives; none before the first
    // byte.
    std::optional<Steady::time_point> deadline(std::chrono::milliseconds window) const {
        if (arrivals_.empty()) return std::nullopt;
        return arrivals_.front().at + window;
    }

private:
    struct Arrival {
        Steady::time_point at;
        std::uint64_t total;  // the body's bytes once it arrived
    };
    std::deque<Arrival> arrivals_;
    std::uint64_t total_ = 0;
};

// ---------------------------------------------------------------------------
// One curl transfer: one hop of a request.

struct Transfer {
    std::shared_ptr<HttpRequest> request;
    std::string shown_url;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    detail::WaiterPtr<HttpResult> waiter;

    std::size_t upload_offset = 0;  // memory bodies sent by the read callback

    ResponseHead head;
    // Every header line of this hop so far, the heads of 1xx replies and a
    // chunked body's trailers included.
    std::uint64_t head_bytes = 0;
    std::string body;
    // A copy of the request's response descriptor, once a 2xx body begins,
    // and what waits in `out_buffer` for it.
    int out_fd = -1;
    bool out_asked = false;
    std::unique_ptr<char[]> out_buffer;
    std::size_t out_used = 0;
    std::uint64_t out_bytes = 0;
    bool write_failed = false;
    bool create_failed = false;
    bool flush_failed = false;
    bool too_large = false;
    // The most a 2xx body may hold, from the request's listed size or the
    // reply's Content-Length, once its first byte arrived; and whether a
    // byte past it came.
    std::optional<std::optional<std::uint64_t>> body_bound;
    bool past_bound = false;
    std::uint64_t max_body_bytes = kDefaultMaxReplyBytes;
    int file_errno = 0;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // Why the final head cannot make a whole reply (a part of the body
    // offered as all of it), found at its first byte of body.
    std::optional<std::string> partial_reply;
    // A redirect's head is in: the transfer was ended there, unread.
    bool redirect_cut = false;
    // The time bounds past connecting, kept on velmora's own timer (on the
    // engine's strand): when the request's first hop started (one total
    // covers every redirect hop), when the last byte of the reply arrived
    // (or this hop started), and the bytes of a streamed body that came in
    // the window of the rate floor.
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_activity;
    std::unique_ptr<boost::asio::steady_timer> watch_timer;
    std::optional<HttpRateFloor> rate_floor;
    RateWindow streamed;
    // Times curl was about to send the request. curl silently sends it again
    // when a reused connection dies without a reply; a second send is
    // refused here so that the caller's retry policy sees (logs, counts,
    // waits for) every attempt that may have reached the server.
    int sends = 0;
    bool resend_refused = false;
    // For the cause of a time-out curl met.
    std::optional<std::chrono::milliseconds> connect_timeout;

    ~Transfer() {
        if (out_fd >= 0) ::close(out_fd);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (header_list != nullptr) curl_slist_free_all(header_list);
    }

    // A head that send() follows to another hop.
    bool is_followed_redirect() const {
        const int s = head.status;
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return false;
        return find_header(head.headers, "location").has_value();
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        t->last_activity = std::chrono::steady_clock::now();
        t->head_bytes += n;
        if (t->head_bytes > kMaxHeadBytes) return 0;
        t->head.take_line(std::string_view(data, n));
        // A redirect's body is never wanted: the connection is closed once
        // its head is in, so that a body without end costs nothing.
        if (t->head.done && t->is_followed_redirect()) {
            t->redirect_cut = true;
            return 0;
        }
        return n;
    }

    // The body goes to the request's descriptor and the rate floor bounds
    // it in place of the total time-out.
    bool streaming() const { return out_asked && rate_floor.has_value(); }

    // Whether the final head offers a part of a body as the whole; asked at
    // its first byte of body (or at its end when it has none).
    bool refuses_partial_reply() {
        if (!partial_reply) {
            const bool asked_range = std::ranges::any_of(
                request->headers, [](const HttpHeader& h) { return ascii_iequals(h.name, "range"); });
            partial_reply = partial_reply_cause(head, asked_range).value_or("");
        }
        return !partial_reply->empty();
    }

    bool to_file() const { return request->response_fd && head.status >= 200 && head.status <= 299; }

    // Whether `n` more bytes of a 2xx body would pass its bound.
    bool passes_bound(std::size_t n) {
        if (head.status < 200 || head.status > 299) return false;
        if (!body_bound) {
            if (request->listed_body_bytes)
                body_bound = request->listed_body_bytes;
            else
                body_bound = request->length_bounds_body ? announced_length(head.headers) : std::nullopt;
        }
        const std::uint64_t taken = out_asked ? out_bytes : body.size();
        past_bound = *body_bound && n > **body_bound - std::min(taken, **body_bound);
        return past_bound;
    }

    // Why a body that ended before its end is short: by how much, where its
    // length was announced, else where it came in chunks.
    std::string ended_early_cause() const {
        const std::uint64_t taken = out_asked ? out_bytes : body.size();
        const auto encoding = find_header(head.headers, "transfer-encoding");
        if (encoding && ascii_lowercase(*encoding).find("chunked") != std::string::npos)
            return "the reply ended before its last chunk";
        if (auto length = announced_length(head.headers); length && *length > taken)
            return fmt::format("the reply ended {} bytes before its Content-Length", *length - taken);
        return {};
    }

    std::string past_bound_cause() const {
        return fmt::format("the reply is longer than its {} of {} bytes",
                           request->listed_body_bytes ? "listed size" : "Content-Length", body_bound->value_or(0));
    }

    bool file_failed(int code, bool creating = false) {
        write_failed = true;
        create_failed = creating;
        file_errno = code;
        return false;
    }

    // The announced length of the body, when the file system the body goes
    // to has less room than that: a full disk is found before the download.
    bool lacks_room(int fd) const {
        auto n = announced_length(head.headers);
        struct statvfs fs {};
        // No block count: a file system that does not tell its room.
        if (!n || ::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return false;
        const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
        return blocks < (*n + fs.f_frsize - 1) / fs.f_frsize;
    }

    bool open_out_file() {
        out_asked = true;
        const int given = request->response_fd();
        if (given < 0) return file_failed(-given, true);
        out_fd = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
        if (out_fd < 0) return file_failed(errno, true);
        struct stat st {};
        if (::fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (::ftruncate(out_fd, 0) != 0 || ::lseek(out_fd, 0, SEEK_SET) < 0) return file_failed(errno);
            if (lacks_room(out_fd)) return file_failed(ENOSPC);
        }
        return true;
    }

    bool flush_out_file() {
        if (out_used == 0) return true;
        Status s = write_all_fd(out_fd, std::string_view(out_buffer.get(), out_used));
        out_used = 0;
        if (!s) return file_failed(s.error().os_code().value_or(EIO));
        return true;
    }

    bool write_out_file(const char* data, std::size_t n) {
        if (!out_buffer) out_buffer = std::make_unique_for_overwrite<char[]>(kResponseBufferBytes);
        out_bytes += n;
        while (n > 0) {
            const std::size_t take = std::min(n, kResponseBufferBytes - out_used);
            std::memcpy(out_buffer.get() + out_used, data, take);
            out_used += take;
            data += take;
            n -= take;
            if (out_used == kResponseBufferBytes && !flush_out_file()) return false;
        }
        return true;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        t->last_activity = std::chrono::steady_clock::now();
        if (t->refuses_partial_reply()) return 0;
        if (t->passes_bound(n)) return 0;
        if (t->to_file()) {
            if (!t->out_asked && !t->open_out_file()) return 0;
            if (t->write_failed || !t->write_out_file(data, n)) return 0;
            if (t->rate_floor) t->streamed.arrived(t->last_activity, n, t->rate_floor->min_bytes);
            return n;
        }
        // The announced length is only a promise: the body grows with the
        // bytes that arrive, never reserved from it, up to the bound.
        if (t->body.size() + n > t->max_body_bytes) {
            t->too_large = true;
            return 0;
        }
        t->body.append(data, n);
        return n;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // Files are streamed in chunks of 4096 bytes.
        std::size_t room = std::min<std::size_t>(size * count, 4096);
        if (t->request->body_file) {
            std::size_t got = std::fread(buffer, 1, room, t->request->body_file.get());
            if (got == 0 && std::ferror(t->request->body_file.get())) return CURL_READFUNC_ABORT;
            return got;
        }
        const std::string_view body = t->request->payload();
        std::size_t left = body.size() - t->upload_offset;
        std::size_t n = std::min(left, size * count);
        std::memcpy(buffer, body.data() + t->upload_offset, n);
        t->upload_offset += n;
        return n;
    }

    static int on_prereq(void* user, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(user);
        if (++t->sends > 1) {
            t->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    static int on_sockopt(void* counter, curl_socket_t, curlsocktype purpose) {
        if (purpose == CURLSOCKTYPE_IPCXN) static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
        return CURL_SOCKOPT_OK;
    }

    HttpError error(HttpErrorKind kind, std::string detail = {}, bool timed_out = false,
                    std::string cause = {}) const {
        HttpError e{kind, shown_url, std::move(detail), timed_out};
        e.cause = std::move(cause);
        return e;
    }

    std::string timeout_cause() const {
        curl_off_t connected_us = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
        // The total bound is kept by velmora's own timer: curl can only
        // have run out of the connect one.
        const auto limit = expired_timeout(std::chrono::milliseconds(0), connect_timeout, connected_us != 0);
        return fmt::format("timed out after {:g} s", static_cast<double>(limit.count()) / 1000.0);
    }

    std::string connect_cause(CURLcode code) const {
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return "name not resolved";
            case CURLE_COULDNT_CONNECT: {
                long os_errno = 0;
                curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
                if (os_errno == ECONNREFUSED) return "connection refused";
                if (os_errno != 0) return fmt::format("could not connect: {}", std::strerror(static_cast<int>(os_errno)));
                return "could not connect";
            }
            default:
                return "TLS handshake failed";
        }
    }

    HttpResponse head_response() {
        HttpResponse r;
        r.status = head.status;
        r.headers = std::move(head.headers);
        r.body_size = out_asked ? out_bytes : body.size();
        r.body = std::move(body);
        r.url = shown_url;
        return r;
    }

    HttpResult finish(CURLcode code) {
        if (redirect_cut) {
            if (out_fd >= 0) ::close(std::exchange(out_fd, -1));
            return head_response();
        }
        // A 2xx without a body is still asked whether it is whole, and still
        // asks for its (empty) file.
        if (code == CURLE_OK && head.done && refuses_partial_reply()) code = CURLE_WRITE_ERROR;
        if (code == CURLE_OK && !out_asked && !write_failed && to_file()) open_out_file();
        // Every byte taken: what the buffer holds is the last write.
        if (code == CURLE_OK && out_fd >= 0 && !write_failed && !flush_out_file()) flush_failed = true;
        if (out_fd >= 0) ::close(std::exchange(out_fd, -1));
        // curl's words can quote the proxy URL, password and all, or the
        // request's URL.
        std::string detail = redact_outside_text(
            redact_credentials_in_text(error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(code)));
        if (code == CURLE_OK && !write_failed) {
            long rc = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &rc);
            HttpResponse r = head_response();
            r.status = static_cast<int>(rc);
            return r;
        }
        if (head_bytes > kMaxHeadBytes) {
            const std::string cause =
                fmt::format("Too large response headers: {} > {}", head_bytes, kMaxHeadBytes);
            return error(HttpErrorKind::Send, cause, false, cause);
        }
        bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
        const bool partial = partial_reply && !partial_reply->empty();
        if (write_failed || too_large || partial || past_bound || (head.done && head.status >= 200)) {
            if (write_failed)
                detail = flush_failed ? "failed to flush the response body" : "failed to write the response body";
            if (too_large) detail = "response body too large";
            if (partial) detail = "a part of the body offered as the whole";
            if (past_bound) detail = "the body is longer than its bound";
            bool body_timed_out = timed_out && !write_failed && !too_large && !partial && !past_bound;
            std::string cause = body_timed_out ? timeout_cause() : "";
            if (too_large) cause = fmt::format("the reply is larger than {} MiB", max_body_bytes >> 20);
            if (partial) cause = *partial_reply;
            if (past_bound) cause = past_bound_cause();
            if (code == CURLE_PARTIAL_FILE && !write_failed && !too_large && !partial && !past_bound)
                cause = ended_early_cause();
            HttpError e = error(HttpErrorKind::Body, detail, body_timed_out, std::move(cause));
            e.status = head.status;
            e.file_errno = file_errno;
            e.file_create_failed = create_failed;
            e.file_write_failed = write_failed && !create_failed;
            e.file_flush_failed = e.file_write_failed && flush_failed;
            e.body_too_large = too_large;
            return e;
        }
        if (resend_refused) {
            return error(HttpErrorKind::Send, "connection closed without a reply", false,
                         "connection closed without a reply");
        }
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                return error(HttpErrorKind::Timeout, detail, true, timeout_cause());
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
                return error(HttpErrorKind::Connect, detail, false, connect_cause(code));
            case CURLE_UNSUPPORTED_PROTOCOL:
                // The scheme was checked before the request went: what curl
                // refuses once it went is a reply whose first line is no
                // status line (it would read it as HTTP/0.9).
                if (sends > 0)
                    return error(HttpErrorKind::Send, detail, false,
                                 "the first line of the reply is not an HTTP status line");
                return error(HttpErrorKind::Builder, detail);
            case CURLE_URL_MALFORMAT:
                return error(HttpErrorKind::Builder, detail);
            case CURLE_OUT_OF_MEMORY:
                // curl holds a header line up to 100 KiB and says only "Out
                // of memory" of a longer one.
                if (head.status != 0 && !head.done)
                    return error(HttpErrorKind::Send, detail, false,
                                 "a header line of the reply is longer than 100 KiB");
                return error(HttpErrorKind::Send, detail, false, detail);
            case CURLE_GOT_NOTHING:
                return error(HttpErrorKind::Send, detail, false, "connection closed without a reply");
            default:
                return error(HttpErrorKind::Send, detail, false, detail);
        }
    }
};

// ---------------------------------------------------------------------------
// One connection pool on one io_context: a curl multi handle whose sockets
// and timer are watched by Asio. Everything runs on `strand_`.

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(boost::asio::any_io_executor ex, HttpClientOptions options,
           std::shared_ptr<std::atomic<std::uint64_t>> connections)
        : strand_(boost::asio::make_strand(ex)),
          timer_(strand_),
          options_(std::move(options)),
          connections_(std::move(connections)) {
        ensure_curl_global();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (options_.max_idle_connections)
            curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(*options_.max_idle_connections));
    }

    ~Engine() { close_all(); }

    bool valid() const { return multi_ != nullptr; }

    // Starts one hop; completes with its outcome.
    // `started` is when the request's first hop started: the total bound
    // counts from there.
    boost::asio::awaitable<HttpResult> perform(std::shared_ptr<HttpRequest> request, std::string shown,
                                               const CancelToken* cancel,
                                               std::chrono::steady_clock::time_point started) {
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
        t->started = started;
        t->shown_url = std::move(shown);
        if (auto err = setup(*t)) co_return *err;
        auto self = shared_from_this();
        co_return co_await detail::suspend<HttpResult>([&](detail::WaiterPtr<HttpResult> w) {
            // Once the transfer is handed to the strand the coroutine may
            // resume on another thread and free this frame: use locals only,
            // and watch the token first.
            auto e = self;
            auto tr = t;
            tr->waiter = w;
            std::weak_ptr<Engine> weak_self = e;
            std::weak_ptr<Transfer> weak_t = tr;
            w->watch(cancel, [weak_self, weak_t] {
                auto e2 = weak_self.lock();
                auto t2 = weak_t.lock();
                if (!e2 || !t2) return;
                if (detail::try_complete(t2->waiter, HttpResult(t2->error(HttpErrorKind::Cancelled))))
                    boost::asio::post(e2->strand_, [e2, t2] { e2->drop(t2); });
            });
            if (w->claimed()) return;
            boost::asio::post(e->strand_, [e, tr] { e->add(tr); });
        });
    }

    // The io_context is going away: free every curl and Asio object now,
    // without completing the waiters (their coroutines are being destroyed).
    void close_all() {
        for (auto& [easy, t] : transfers_) {
            if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
        }
        transfers_.clear();
        for (auto& [fd, w] : sockets_) {
            w->active = false;
            w->sd.release();  // curl owns the descriptor
        }
        sockets_.clear();
        timer_.cancel();
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

private:
    struct SocketWatch {
        SocketWatch(const boost::asio::strand<boost::asio::any_io_executor>& s, curl_socket_t fd)
            : sd(s, fd), fd(fd) {}
        boost::asio::posix::stream_descriptor sd;
        curl_socket_t fd;
        int want = 0;
        bool reading = false, writing = false, active = true;
    };

    std::optional<HttpError> setup(Transfer& t) {
        const HttpRequest& req = *t.request;
        auto parts = url_parts(req.url);
        if (!parts) return HttpError{HttpErrorKind::Builder, "", "invalid URL", false};
        // Only the web: a redirect must not lead us to file:// or elsewhere.
        if (parts->scheme != "http" && parts->scheme != "https")
            return t.error(HttpErrorKind::Builder, "URL scheme is not allowed");
        for (const auto& h : req.headers) {
            if (h.name.empty() || !valid_header_value(h.value) ||
                h.name.find_first_of(":\r\n \t") != std::string::npos)
                return t.error(HttpErrorKind::Builder, "invalid header " + h.name);
        }
        t.easy = curl_easy_init();
        if (t.easy == nullptr) return t.error(HttpErrorKind::Builder, "curl_easy_init failed");
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        if (req.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        // Plain http is allowed only because loopback stays on this machine:
        // a proxy named by the environment (http_proxy, ALL_PROXY) would take
        // the request, its key and its body elsewhere in the clear. The
        // empty proxy is curl's "none", whatever the environment says; other
        // hosts keep the environment's proxy and NO_PROXY.
        if (is_loopback_host(parts->host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        if (options_.connect_timeout)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
        if (options_.receive_buffer_bytes)
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, *options_.receive_buffer_bytes);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
        t.connect_timeout = options_.connect_timeout;
        if (req.response_fd) t.rate_floor = options_.streamed_rate_floor;
        t.max_body_bytes = options_.max_body_bytes;
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_sockopt);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, connections_.get());

        bool streamed = static_cast<bool>(req.body_file);
        curl_off_t length = streamed ? static_cast<curl_off_t>(req.body_file_size)
                                     : static_cast<curl_off_t>(req.payload().size());
        if (req.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            if (streamed) {
                curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
                curl_easy_setopt(e, CURLOPT_READDATA, &t);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
            } else {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.payload().data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
                // A body in memory goes out through an upload buffer of 64 KiB
                // by default: a batch of a megabyte would take a dozen rounds
                // of waiting for the socket, each a trip through the loop.
                if (length > kDefaultUploadBuffer)
                    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                                     static_cast<long>(std::min<curl_off_t>(length, kMaxUploadBuffer)));
            }
        } else if (req.method == "PUT") {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }

        // Our headers exactly: no "Expect: 100-continue", no default Accept.
        bool has_accept = false;
        for (const auto& h : req.headers) {
            has_accept = has_accept || ascii_iequals(h.name, "accept");
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        return std::nullopt;
    }

    void add(const std::shared_ptr<Transfer>& t) {
        if (t->waiter->claimed() || multi_ == nullptr) return;  // cancelled before it started
        transfers_[t->easy] = t;
        t->last_activity = std::chrono::steady_clock::now();
        if (options_.total_timeout.count() > 0 || options_.idle_timeout || t->rate_floor) {
            t->watch_timer = std::make_unique<boost::asio::steady_timer>(strand_);
            arm_watch(t);
        }
        CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
        if (rc != CURLM_OK) {
            transfers_.erase(t->easy);
            detail::try_complete(t->waiter,
                                 HttpResult(t->error(HttpErrorKind::Send, curl_multi_strerror(rc))));
        }
    }

    // The moment the first of the transfer's time bounds runs out, as far
    // as is known now: the total (until a body streams to a descriptor), the
    // idle time-out, and the rate floor of a streamed body.
    using Steady = std::chrono::steady_clock;
    std::optional<Steady::time_point> next_deadline(const Transfer& t) const {
        std::optional<Steady::time_point> due;
        auto consider = [&due](Steady::time_point at) {
            if (!due || at < *due) due = at;
        };
        if (options_.total_timeout.count() > 0 && !t.streaming()) consider(t.started + options_.total_timeout);
        if (options_.idle_timeout) consider(t.last_activity + *options_.idle_timeout);
        if (t.streaming()) {
            if (auto floor = t.streamed.deadline(t.rate_floor->window)) consider(*floor);
        }
        return due;
    }

    // The error of a bound that has run out by `now`, if one has.
    std::optional<HttpError> expired(const Transfer& t, Steady::time_point now) const {
        auto seconds = [](std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; };
        std::optional<HttpError> err;
        if (options_.total_timeout.count() > 0 && !t.streaming() && now >= t.started + options_.total_timeout) {
            err = t.error(HttpErrorKind::Timeout, "timed out", true,
                          fmt::format("timed out after {:g} s", seconds(options_.total_timeout)));
        } else if (options_.idle_timeout && now >= t.last_activity + *options_.idle_timeout) {
            err = t.error(HttpErrorKind::Timeout, "no data within the idle time-out", true,
                          fmt::format("no data for {:g} s", seconds(*options_.idle_timeout)));
        } else if (t.streaming()) {
            auto floor = t.streamed.deadline(t.rate_floor->window);
            if (floor && now >= *floor)
                err = t.error(HttpErrorKind::Timeout, "the body came in slower than the rate floor", true,
                              fmt::format("fewer than {} in {:g} s", byte_count_text(t.rate_floor->min_bytes),
                                          seconds(t.rate_floor->window)));
        }
        if (err && t.head.done && t.head.status >= 200) {
            err->kind = HttpErrorKind::Body;
            err->status = t.head.status;
        }
        return err;
    }

    // Wakes when a time bound of the transfer may have run out; ends the
    // transfer if one has, else sleeps until the new deadline.
    void arm_watch(const std::shared_ptr<Transfer>& t) {
        const auto due = next_deadline(*t);
        if (!due) return;
        t->watch_timer->expires_at(*due);
        std::weak_ptr<Engine> weak_self = weak_from_this();
        std::weak_ptr<Transfer> weak_t = t;
        t->watch_timer->async_wait([weak_self, weak_t](boost::system::error_code ec) {
            if (ec) return;
            auto e = weak_self.lock();
            auto tr = weak_t.lock();
            if (!e || !tr || e->transfers_.count(tr->easy) == 0) return;
            std::optional<HttpError> err = e->expired(*tr, Steady::now());
            if (!err) {
                e->arm_watch(tr);
                return;
            }
            e->drop(tr);
            detail::try_complete(tr->waiter, HttpResult(std::move(*err)));
        });
    }

    void drop(const std::shared_ptr<Transfer>& t) {
        auto it = transfers_.find(t->easy);
        if (it == transfers_.end()) return;
        curl_multi_remove_handle(multi_, t->easy);
        transfers_.erase(it);
    }

    void action(curl_socket_t fd, int events) {
        if (multi_ == nullptr) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        collect_done();
    }

    void collect_done() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            auto it = transfers_.find(easy);
            curl_multi_remove_handle(multi_, easy);
            if (it == transfers_.end()) continue;
            auto t = it->second;
            transfers_.erase(it);
            detail::try_complete(t->waiter, t->finish(code));
        }
    }

    void arm(const std::shared_ptr<SocketWatch>& w) {
        auto self = shared_from_this();
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [self, w](boost::system::error_code ec) {
                                 w->reading = false;
                                 if (!w->active || ec == boost::asio::error::operation_aborted) return;
                                 self->action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                 if (w->active) self->arm(w);
                             });
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->sd.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                             [self, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (!w->active || ec == boost::asio::error::operation_aborted) return;
                                 self->action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                 if (w->active) self->arm(w);
                             });
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<Engine*>(user);
        auto it = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self->sockets_.end()) {
                it->second->active = false;
                it->second->sd.release();  // curl owns the descriptor
                self->sockets_.erase(it);
            }
            return 0;
        }
        std::shared_ptr<SocketWatch> w;
        if (it == self->sockets_.end()) {
            w = std::make_shared<SocketWatch>(self->strand_, fd);
            self->sockets_[fd] = w;
        } else {
            w = it->second;
        }
        w->want = what;
        self->arm(w);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Engine*>(user);
        self->timer_.cancel();
        if (timeout_ms < 0) return 0;
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        std::weak_ptr<Engine> weak = self->weak_from_this();
        self->timer_.async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto e = weak.lock()) e->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
    HttpClientOptions options_;
    std::shared_ptr<std::atomic<std::uint64_t>> connections_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

// Keeps each io_context's engines, so that they are torn down with the
// context (their sockets and timers belong to it) rather than outliving it.
class EngineRegistry : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit EngineRegistry(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx) {}

    std::shared_ptr<Engine> engine_for(const void* client, boost::asio::any_io_executor ex,
                                       const HttpClientOptions& options,
                                       const std::shared_ptr<std::atomic<std::uint64_t>>& connections) {
        std::lock_guard lock(mu_);
        auto it = engines_.find(client);
        if (it != engines_.end()) return it->second;
        auto e = std::make_shared<Engine>(ex, options, connections);
        engines_[client] = e;
        return e;
    }

    void forget(const void* client) {
        std::shared_ptr<Engine> e;  // released after the lock
        {
            std::lock_guard lock(mu_);
            auto it = engines_.find(client);
            if (it == engines_.end()) return;
            e = std::move(it->second);
            engines_.erase(it);
        }
    }

private:
    void shutdown() override {
        std::unordered_map<const void*, std::shared_ptr<Engine>> engines;
        {
            std::lock_guard lock(mu_);
            engines.swap(engines_);
        }
        for (auto& [k, e] : engines) e->close_all();
    }

    std::mutex mu_;
    std::unordered_map<const void*, std::shared_ptr<Engine>> engines_;
};

boost::asio::execution_context::id EngineRegistry::id;

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Shared {
    HttpClientOptions options;
    std::shared_ptr<std::atomic<std::uint64_t>> connections =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex mu;
    // The registries this client has engines in. A registry pointer stays
    // valid while its engine (held weakly here) is alive.
    std::vector<std::pair<EngineRegistry*, std::weak_ptr<Engine>>> registries;

    ~Shared() {
        for (auto& [registry, engine] : registries) {
            if (!engine.expired()) registry->forget(this);
        }
    }

    std::shared_ptr<Engine> engine_for(const boost::asio::any_io_executor& ex) {
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        auto& registry = boost::asio::use_service<EngineRegistry>(ctx);
        auto engine = registry.engine_for(this, ex, options, connections);
        std::lock_guard lock(mu);
        bool known = false;
        for (auto& [r, e] : registries) {
            if (r == &registry) {
                e = engine;
                known = true;
            }
        }
        if (!known) registries.emplace_back(&registry, engine);
        return engine;
    }
};

namespace {

HttpClientOptions with_test_time_limits(HttpClientOptions o) {
    const auto limit = test_time_limit();
    if (!limit) return o;
    if (o.total_timeout.count() > 0) o.total_timeout = *limit;
    if (o.idle_timeout) o.idle_timeout = *limit;
    if (o.streamed_rate_floor) o.streamed_rate_floor->window = *limit;
    return o;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>()) {
    ensure_curl_global();
    shared_->options = with_test_time_limits(std::move(options));
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

std::uint64_t HttpClient::connections_opened() const { return shared_->connections->load(); }

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request, const CancelToken* cancel) const {
    auto shared = shared_;
    auto ex = co_await boost::asio::this_coro::executor;
    auto engine = shared->engine_for(ex);
    auto req = std::make_shared<HttpRequest>(std::move(request));
    const std::string first_url = req->url;
    const auto started = std::chrono::steady_clock::now();
    for (int hop = 0;; ++hop) {
        // A user and password written into the URL never reach a message.
        // The URL of the request as the caller built it is shown as it is;
        // one a service named (a presigned URL, one a redirect brought in)
        // is text from outside.
        std::string shown = req->secret_url ? redact_url(req->url) : redact_url_credentials(req->url);
        if (req->secret_url || hop > 0) shown = quoted_outside_text(shown);
        if (cancel != nullptr && cancel->cancelled())
            co_return HttpResult(HttpError{HttpErrorKind::Cancelled, shown, {}, false});
        HttpResult r = co_await engine->perform(req, shown, cancel, started);
        if (!r.ok()) {
            log::debug(kLogTarget, "{} {}: {}", req->method, shown, r.error().detail);
            co_return r;
        }
        HttpResponse& resp = r.value();
        int s = resp.status;
        bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
        auto location = redirect ? resp.header("location") : std::nullopt;
        if (!location) co_return r;
        if (hop >= shared->options.max_redirects) {
            HttpError e{HttpErrorKind::Redirect, shown, "too many redirects", false};
            e.cause = "too many redirects";
            co_return HttpResult(std::move(e));
        }
        auto next = resolve_location(req->url, *location);
        if (!next || !url_parts(*next))
            co_return HttpResult(HttpError{HttpErrorKind::Redirect, shown, "bad Location", false});
        // Another scheme, host or port: none of our secrets go along.
        if (!origins_match(req->url, *next)) {
            std::erase_if(req->headers, [](const HttpHeader& h) { return is_credential_header(h.name); });
        }
        bool to_get = s == 303 || ((s == 301 || s == 302) && req->method == "POST");
        if (to_get && req->method != "GET") {
            req->method = "GET";
            req->body.clear();
            req->borrowed_body = {};
            req->shared_body.reset();
            req->body_file.reset();
            std::erase_if(req->headers, [](const HttpHeader& h) {
                return ascii_iequals(h.name, "content-type") || ascii_iequals(h.name, "content-length");
            });
        } else if (req->body_file) {
            std::rewind(req->body_file.get());
        }
        req->url = *next;
        // The service's own URL: as it was sent, or as resolved from ours.
        req->path_as_is = true;
    }
}

bool same_origin(std::string_view a, std::string_view b) { return origins_match(std::string(a), std::string(b)); }

namespace {

bool latin1_body(const HttpResponse& r) { return latin1_charset(r.headers); }

}  // namespace

std::string HttpResponse::text() const { return latin1_body(*this) ? latin1_to_utf8(body) : utf8_lossy(body); }

std::string HttpResponse::quoted_text(std::size_t limit) const { return quoted_body(body, limit, latin1_body(*this)); }

std::string quoted_body(std::string_view body, std::size_t limit, bool latin1) {
    // Only the start is read as text: what is quoted and as far past it as
    // a credential can stretch (a few bytes more for a character cut there).
    const std::size_t reach = quoted_outside_text_reach();
    std::size_t take = body.size();
    if (limit < body.size() && reach + 4 < body.size() - limit) {
        take = limit + reach + 4;
        for (int back = 0; !latin1 && back < 3 && (static_cast<unsigned char>(body[take]) & 0xc0) == 0x80; ++back)
            --take;
    }
    const std::string_view start = body.substr(0, take);
    return quoted_outside_text(latin1 ? latin1_to_utf8(start) : utf8_lossy(start), limit, body.size() - take);
}

std::string HttpError::display() const {
    std::string_view kind_text;
    switch (kind) {
        case HttpErrorKind::Builder: kind_text = "builder error"; break;
        case HttpErrorKind::Connect:
        case HttpErrorKind::Timeout:
        case HttpErrorKind::Send: kind_text = "error sending request"; break;
        case HttpErrorKind::Body: kind_text = "request or response body error"; break;
        case HttpErrorKind::Redirect: kind_text = "error following redirect"; break;
        case HttpErrorKind::Cancelled: kind_text = "request cancelled"; break;
    }
    // A URL a service named was taken through the redaction when the error
    // was made; the one the request was built with is the user's own.
    std::string text = url.empty() ? std::string(kind_text) : fmt::format("{} for url ({})", kind_text, url);
    if (!cause.empty()) text += fmt::format(": {}", cause);
    return text;
}

std::chrono::milliseconds expired_timeout(std::chrono::milliseconds total,
                                          std::optional<std::chrono::milliseconds> connect, bool connected) {
    // curl bounds connecting by 300 s when it is told nothing else.
    const std::chrono::milliseconds connect_limit = connect.value_or(std::chrono::seconds(300));
    if (total.count() == 0) return connect_limit;  // no total bound: only connecting can time out
    if (!connected && connect_limit < total) return connect_limit;
    return total;
}

std::string status_text(int status) {
    std::string_view phrase;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: phrase = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, phrase);
}

std::string redact_url(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return redact_url_credentials(url.substr(0, cut));
}


bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace velmora
