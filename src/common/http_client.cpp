#include "common/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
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

#include "common/log.hpp"
#include "common/output.hpp"
#include "common/secret_redaction.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/url_policy.hpp"
#include "common/waiter.hpp"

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
    std::uint64_t max_body_bytes = kDefaultMaxReplyBytes;
    int file_errno = 0;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // When the last byte of the reply arrived (or the transfer started), for
    // the idle time-out; its timer runs on the engine's strand.
    std::chrono::steady_clock::time_point last_activity;
    std::unique_ptr<boost::asio::steady_timer> idle_timer;
    // Times curl was about to send the request. curl silently sends it again
    // when a reused connection dies without a reply; a second send is
    // refused here so that the caller's retry policy sees (logs, counts,
    // waits for) every attempt that may have reached the server.
    int sends = 0;
    bool resend_refused = false;
    // For the cause of a time-out.
    std::chrono::milliseconds total_timeout{0};
    std::optional<std::chrono::milliseconds> connect_timeout;

    ~Transfer() {
        if (out_fd >= 0) ::close(out_fd);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (header_list != nullptr) curl_slist_free_all(header_list);
    }

    bool is_followed_redirect() const {
        if (head.status < 300 || head.status > 399 || head.status == 304) return false;
        return find_header(head.headers, "location").has_value();
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        t->last_activity = std::chrono::steady_clock::now();
        t->head.take_line(std::string_view(data, n));
        return n;
    }

    bool to_file() const { return request->response_fd && head.status >= 200 && head.status <= 299; }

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
        if (t->is_followed_redirect()) return n;  // this hop's body is not wanted
        if (t->to_file()) {
            if (!t->out_asked && !t->open_out_file()) return 0;
            if (t->write_failed || !t->write_out_file(data, n)) return 0;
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
        const auto limit = expired_timeout(total_timeout, connect_timeout, connected_us != 0);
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

    HttpResult finish(CURLcode code) {
        // A 2xx with an empty body still asks for its (empty) file.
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
            HttpResponse r;
            r.status = static_cast<int>(rc);
            r.headers = std::move(head.headers);
            r.body_size = out_asked ? out_bytes : body.size();
            r.body = std::move(body);
            r.url = shown_url;
            return r;
        }
        bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
        if (write_failed || too_large || (head.done && head.status >= 200)) {
            if (write_failed)
                detail = flush_failed ? "failed to flush the response body" : "failed to write the response body";
            if (too_large) detail = "response body too large";
            bool body_timed_out = timed_out && !write_failed && !too_large;
            std::string cause = body_timed_out ? timeout_cause() : "";
            if (too_large) cause = fmt::format("the reply is larger than {} MiB", max_body_bytes >> 20);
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
    boost::asio::awaitable<HttpResult> perform(std::shared_ptr<HttpRequest> request, std::string shown,
                                               const CancelToken* cancel) {
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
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
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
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
        t.total_timeout = options_.total_timeout;
        t.connect_timeout = options_.connect_timeout;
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
        if (options_.idle_timeout) {
            t->last_activity = std::chrono::steady_clock::now();
            t->idle_timer = std::make_unique<boost::asio::steady_timer>(strand_);
            arm_idle(t);
        }
        CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
        if (rc != CURLM_OK) {
            transfers_.erase(t->easy);
            detail::try_complete(t->waiter,
                                 HttpResult(t->error(HttpErrorKind::Send, curl_multi_strerror(rc))));
        }
    }

    // Wakes when the transfer may have been silent for the idle time-out;
    // ends it if so, else sleeps until the new deadline.
    void arm_idle(const std::shared_ptr<Transfer>& t) {
        t->idle_timer->expires_at(t->last_activity + *options_.idle_timeout);
        std::weak_ptr<Engine> weak_self = weak_from_this();
        std::weak_ptr<Transfer> weak_t = t;
        t->idle_timer->async_wait([weak_self, weak_t](boost::system::error_code ec) {
            if (ec) return;
            auto e = weak_self.lock();
            auto tr = weak_t.lock();
            if (!e || !tr || e->transfers_.count(tr->easy) == 0) return;
            if (std::chrono::steady_clock::now() - tr->last_activity < *e->options_.idle_timeout) {
                e->arm_idle(tr);
                return;
            }
            HttpError err = tr->error(
                HttpErrorKind::Timeout, "no data within the idle time-out", true,
                fmt::format("no data for {:g} s",
                            static_cast<double>(e->options_.idle_timeout->count()) / 1000.0));
            if (tr->head.done && tr->head.status >= 200) {
                err.kind = HttpErrorKind::Body;
                err.status = tr->head.status;
            }
            e->drop(tr);
            detail::try_complete(tr->waiter, HttpResult(std::move(err)));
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

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>()) {
    ensure_curl_global();
    shared_->options = std::move(options);
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

std::uint64_t HttpClient::connections_opened() const { return shared_->connections->load(); }

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request, const CancelToken* cancel) const {
    auto shared = shared_;
    auto ex = co_await boost::asio::this_coro::executor;
    auto engine = shared->engine_for(ex);
    auto req = std::make_shared<HttpRequest>(std::move(request));
    const std::string first_url = req->url;
    for (int hop = 0;; ++hop) {
        // A user and password written into the URL never reach a message.
        // The URL of the request as the caller built it is shown as it is;
        // one a service named (a presigned URL, one a redirect brought in)
        // is text from outside.
        std::string shown = req->secret_url ? redact_url(req->url) : redact_url_credentials(req->url);
        if (req->secret_url || hop > 0) shown = redact_outside_text(shown);
        if (cancel != nullptr && cancel->cancelled())
            co_return HttpResult(HttpError{HttpErrorKind::Cancelled, shown, {}, false});
        HttpResult r = co_await engine->perform(req, shown, cancel);
        if (!r.ok()) {
            log::debug(kLogTarget, "{} {}: {}", req->method, shown, r.error().detail);
            co_return r;
        }
        HttpResponse& resp = r.value();
        int s = resp.status;
        bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
        auto location = redirect ? resp.header("location") : std::nullopt;
        if (!location) co_return r;
        if (hop >= shared->options.max_redirects)
            co_return HttpResult(HttpError{HttpErrorKind::Redirect, shown, "too many redirects", false});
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
