/*
 * Builds the requests to the ingest service and to presigned URLs and sends each one under a retry
 * policy. The POST functions end in post_policy and the PUT functions in put_policy; both give
 * run_with_retry an attempt lambda that calls `make` for a fresh request, sends it and turns the
 * outcome into a RetryStep, while the GET brings an attempt of its own. These lambdas refer to
 * values in the frame of the coroutine that made them, so that coroutine awaits the policy before
 * it ends. Waits and timings go by the client's clock, and its cancel token reaches both requests
 * and waits.
 */
#include "cloud/ingest_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr int kAttempts = 4;
constexpr Clock::duration kFirstDelay = 1s;
// Four attempts have three waits, the longest 4 s, so this cap takes effect only if kAttempts
// grows: the wait before a sixth attempt would be 8 s instead of 16 s.
constexpr Clock::duration kMaxDelay = 8s;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
    // A copy, because a later change of the environment may overwrite the text getenv points to.
    return std::string(v);
}

IngestClient make_client(std::string_view base_url, std::string api_key, HttpClientOptions options) {
    // However the key was given (a flag, the environment, the file), a
    // service may quote it back.
    remember_secret(api_key);
    IngestClient c;
    c.base_url = strip_trailing_slashes(base_url);
    // Moves the key away, so remember_secret has to come before this line.
    c.api_key = std::move(api_key);
    c.cf_access = CfAccessHeaders::from_env();
    // Overrides whatever the caller's options held, so both kinds of client get the same reply
    // limit. It must be set before the options move into the HttpClient.
    options.max_body_bytes = kIngestReplyBytes;
    c.http = HttpClient(std::move(options));
    c.clock = shared_real_clock();
    return c;
}

// Callers whose body is shared or streamed pass an empty `body_text` and set shared_body or
// body_file on the result.
HttpRequest json_post(const IngestClient& client, std::string url, std::string body_text) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = ingest_auth_headers(client);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body_text);
    return r;
}

// These three tests leave some statuses out: a 304 is in none of them, and step_after_status then
// asks for a retry with the reply's text in the error.
bool retried_status(int s) { return s == 429 || (s >= 500 && s <= 599); }
bool fails_at_once(int s) { return s >= 400 && s <= 499 && s != 429; }
bool success(int s) { return s >= 200 && s <= 299; }

// Four attempts, waits of 1 s, 2 s and 4 s. The POST and PUT policies warn
// with the error of every failure that another attempt follows, and of a
// last one that was no refusal; the resume GET warns only before it retries.
constexpr RetryPolicy ingest_policy(std::string_view before_attempt, std::string_view failure_warning) {
    return RetryPolicy{kAttempts, kFirstDelay, kMaxDelay, before_attempt, failure_warning, failure_warning, kCloudLog};
}
constexpr RetryPolicy kPostPolicy = ingest_policy("Retrying POST {label} (attempt {attempt}/{attempts})", "{error}");
constexpr RetryPolicy kPutPolicy = ingest_policy("Retrying PUT upload (attempt {attempt}/{attempts})", "{error}");
constexpr RetryPolicy kGetPolicy = ingest_policy("Retrying GET {label} (attempt {attempt}/{attempts})", "");

// The context holds plain pointers to the clock and into `client`, so `client` must outlive the
// policy run. The callers keep it in their own coroutine frame.
RetryContext retry_context(const IngestClient& client, std::string label) {
    return RetryContext{client.clock.get(), client.cancel_token(), std::move(label), {}};
}

// Rounds down, so 1.9 ms gives 1. A negative duration becomes 0, since the cast to unsigned would
// make it a huge number.
std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The step of a POST or PUT answered with a status other than 2xx: a passing
// failure is named by its status, anything else with the reply's text; a
// refusal (4xx but 429) ends the policy at once.
template <class R>
RetryStep<R> step_after_status(const RetryAttempt& a, std::string_view label, int s, const HttpResponse& resp,
                               bool warn_refusal) {
    // A 503 on attempts 1 to 3 leaves here with its status alone; on attempt 4 `last` is set, so
    // it goes on and gets the reply's text. A 403 goes past this test on attempt 1 already.
    if (retried_status(s) && !a.last)
        return RetryStep<R>::retry(Error::msg(fmt::format("{} error {}", label, status_text(s))));
    Error full = Error::msg(fmt::format("{} error {}: {}", label, status_text(s), resp.quoted_text()));
    if (!fails_at_once(s)) return RetryStep<R>::retry(std::move(full));
    // The policy's own warnings leave refusals out, so without this line a refused timed POST
    // would show only in the returned error.
    if (warn_refusal) log::warn(kCloudLog, "{}", full.display());
    return RetryStep<R>::stop(std::move(full));
}

// A transport failure is retried unless it was the last attempt or one
// another attempt would meet again.
template <class R>
RetryStep<R> step_after_failure(const RetryAttempt& a, const HttpError& error, Error e) {
    return RetryStep<R>::retry_if(!a.last && error.may_pass(), std::move(e));
}

// The POST policies share everything but the label, the URL and what they
// log on a failing 4xx and on success. `make` builds the request of one
// attempt (or fails it, which ends the policy at once); every attempt
// sends the one body, never copied.
template <class Make>
awaitable<Result<HttpResponse>> post_policy(IngestClient client, std::string label, Make make, bool timed) {
    using R = Result<HttpResponse>;
    // Taken once, before the first attempt, so the time logged on success includes failed attempts
    // and waits: success on attempt 3 reports at least the 3000 ms of waits.
    const auto start = client.clock->now();
    auto attempt = [&](RetryAttempt a) -> awaitable<RetryStep<R>> {
        // Built anew each time, because send takes the request by move and a streamed body has
        // been read by then.
        Result<HttpRequest> request = make();
        if (!request.ok()) co_return RetryStep<R>::stop(std::move(request).take_error());
        HttpResult r = co_await client.http.send(std::move(*request), client.cancel_token());
        if (!r.ok()) {
            Error e = Error::msg(fmt::format("Request to {} failed: {}", label, r.error().display()));
            co_return step_after_failure<R>(a, r.error(), std::move(e));
        }
        HttpResponse& resp = r.value();
        const int s = resp.status;
        if (!success(s)) co_return step_after_status<R>(a, label, s, resp, timed);
        if (timed)
            log::info(kCloudLog, "{}: ok ({}ms, attempt {})", label, whole_ms(client.clock->now() - start), a.number);
        // `stop` ends the policy with a final result of either kind, here the success. The
        // response is moved out because `r` ends with this attempt.
        co_return RetryStep<R>::stop(std::move(resp));
    };
    // The label is copied, not moved: the attempt lambda refers to it and still formats errors and
    // log lines with it.
    RetryContext ctx = retry_context(client, label);
    R done = co_await run_with_retry(kPostPolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

// A body text in memory: a batch body of megabytes is not held twice while
// it is sent.
awaitable<Result<HttpResponse>> post_text_policy(IngestClient client, std::string url, std::string label,
                                                 std::string body_text, bool timed) {
    // send consumes each request; this reference keeps the text alive for the next attempt. It is
    // const because all requests point to the same string.
    const auto shared_body = std::make_shared<const std::string>(std::move(body_text));
    auto make = [&client, &url, &shared_body]() -> Result<HttpRequest> {
        HttpRequest request = json_post(client, url, std::string());
        request.shared_body = shared_body;
        return request;
    };
    // `client` is copied here, since `make` refers to it and reads its headers again at every
    // attempt. Moving it would leave `make` with an emptied client.
    co_return co_await post_policy(client, std::move(label), make, timed);
}

// A file the caller holds open, read from its start through a copy of the
// descriptor: the copy shares the offset, which an earlier attempt moved.
Result<FilePtr> read_from_start(int fd) {
    // A stream closes its descriptor along with itself, so it gets a copy and the caller's `fd`
    // stays open for further attempts. The flag keeps the copy out of programs started by exec.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error::last_os();
    // The shared offset means that this moves the caller's position too, so nothing else may read
    // through `fd` while an upload runs. A pipe can't seek and fails here.
    if (::lseek(copy, 0, SEEK_SET) < 0) {
        // The error is read before close, which may overwrite errno.
        Error e = Error::last_os();
        ::close(copy);
        return e;
    }
    // fdopen takes over the descriptor only when it succeeds; on failure the copy still has to be
    // closed by hand.
    FilePtr file(::fdopen(copy, "rb"));
    if (!file) {
        Error e = Error::last_os();
        ::close(copy);
        return e;
    }
    return file;
}

// The PUT policy; `make` builds the request of one attempt (or fails it,
// which ends the policy at once).
template <class Make>
awaitable<Status> put_policy(IngestClient client, Make make) {
    auto attempt = [&](RetryAttempt a) -> awaitable<RetryStep<Status>> {
        Result<HttpRequest> req = make();
        if (!req.ok()) co_return RetryStep<Status>::stop(std::move(req).take_error());
        HttpResult r = co_await client.http.send(std::move(*req), client.cancel_token());
        if (!r.ok()) {
            Error e = Error::msg(fmt::format("PUT upload failed: {}", r.error().display()));
            co_return step_after_failure<Status>(a, r.error(), std::move(e));
        }
        const int s = r.value().status;
        // With `false` a refused PUT is not logged here and reaches the caller only as the
        // returned Status.
        if (!success(s)) co_return step_after_status<Status>(a, "PUT upload", s, r.value(), false);
        co_return RetryStep<Status>::stop(ok_status());
    };
    // The label is empty because the text of kPutPolicy has no place for one, and a presigned URL
    // must not appear in a log line.
    RetryContext ctx = retry_context(client, std::string());
    Status done = co_await run_with_retry(kPutPolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

}  // namespace

CfAccessHeaders CfAccessHeaders::from_env() {
    CfAccessHeaders h;
    h.client_id = env_text("CF_ACCESS_CLIENT_ID");
    h.client_secret = env_text("CF_ACCESS_CLIENT_SECRET");
    if (h.client_secret) remember_secret(*h.client_secret);
    return h;
}

// A token already in this client is replaced in the copy, not combined with the new one; the
// original keeps its own.
IngestClient IngestClient::with_cancel(CancelToken token) const {
    IngestClient c = *this;
    c.cancel = std::move(token);
    return c;
}

// url() joins base and path as they are, so "host/" and "/ingest/init" would give a double slash.
// "host//" becomes "host", and a text of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

IngestClient new_ingest_client(std::string_view base_url, std::string api_key) {
    return make_client(base_url, std::move(api_key), HttpClientOptions::with(10s, 5s));
}

IngestClient new_ingest_client_with_timeout(std::string_view base_url, std::string api_key,
                                            std::uint64_t timeout_secs, unsigned idle_connections) {
    // Seconds beyond what milliseconds can hold are as good as no limit.
    std::uint64_t capped = std::min<std::uint64_t>(timeout_secs, 100ull * 365 * 24 * 3600);
    // The cap is 3,153,600,000 s. Even in nanoseconds, about 3.15e18, that stays below the signed
    // 64-bit limit of about 9.22e18, and the conversion to signed seconds can't turn negative.
    auto options = HttpClientOptions::with(std::chrono::seconds(capped), 5s);
    options.max_idle_connections = idle_connections;
    return make_client(base_url, std::move(api_key), options);
}

HttpHeaders ingest_auth_headers(const IngestClient& client) {
    HttpHeaders h;
    // Each value is sent on its own: with only the id set, only the id header goes out.
    if (client.cf_access.client_id) h.push_back({"CF-Access-Client-Id", *client.cf_access.client_id});
    if (client.cf_access.client_secret)
        h.push_back({"CF-Access-Client-Secret", *client.cf_access.client_secret});
    h.push_back({"Authorization", "Bearer " + client.api_key});
    return h;
}

std::string decoding_error_text(const Error& detail) {
    return "error decoding response body: " + detail.display();
}

// Not a coroutine: the body is written as text during the call, so the Json tree is gone before
// the returned awaitable starts to send.
awaitable<Result<HttpResponse>> post_json_with_retry(IngestClient client, std::string url, Json body) {
    return post_json_text_with_retry(std::move(client), std::move(url), json_compact(body));
}

awaitable<Result<HttpResponse>> post_json_text_with_retry(IngestClient client, std::string url,
                                                          std::string body_text) {
    // The label goes into log lines and errors, so it is made from the URL without its
    // credentials, and before `url` is moved away.
    std::string label = redact_url_credentials(url);
    return post_text_policy(std::move(client), std::move(url), std::move(label), std::move(body_text), false);
}

awaitable<Result<HttpResponse>> post_json_with_retry_for_sync(IngestClient client, std::string url, Json body) {
    return post_json_with_retry(std::move(client), std::move(url), std::move(body));
}

awaitable<Status> post_json_with_retry_timed(IngestClient client, std::string path, Json body) {
    return post_json_text_with_retry_timed(std::move(client), std::move(path), json_compact(body));
}

awaitable<Status> post_json_text_with_retry_timed(IngestClient client, std::string path, std::string body_text) {
    // Made in a statement of its own, because the call below moves both `client` and `path`, and
    // the order in which arguments are evaluated is not fixed.
    std::string url = client.url(path);
    Result<HttpResponse> r = co_await post_text_policy(std::move(client), std::move(url), std::move(path),
                                                       std::move(body_text), true);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

awaitable<Status> post_json_file_with_retry_timed(IngestClient client, std::string path, int fd,
                                                  std::uint64_t size) {
    std::string url = client.url(path);
    auto make = [&client, &url, fd, size]() -> Result<HttpRequest> {
        auto file = read_from_start(fd);
        if (!file.ok())
            return Error::msg(fmt::format("Failed to read a temporary file: {}", file.error().display()));
        HttpRequest request = json_post(client, url, std::string());
        request.body_file = std::move(*file);
        // The caller's figure, not measured here, so it has to match what the file holds while the
        // attempts run.
        request.body_file_size = size;
        return request;
    };
    // `path` may be moved, as `make` uses only the finished `url`; `client` is copied because
    // `make` refers to it.
    Result<HttpResponse> r = co_await post_policy(client, std::move(path), make, true);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

awaitable<Status> put_presigned_with_retry(IngestClient client, std::string put_url, std::string content_type,
                                           std::string bytes) {
    auto make = [&]() -> Result<HttpRequest> {
        HttpRequest r;
        r.method = "PUT";
        r.url = put_url;
        // A presigned URL carries its signature in itself, so whoever has the URL can use it. The
        // signature covers the path as well, so a rewritten path would no longer match it.
        r.secret_url = true;
        r.path_as_is = true;
        r.headers = {{"Content-Type", content_type}};
        r.body = bytes;  // a fresh copy for every attempt
        return r;
    };
    // `client` can be moved here, unlike in the POST functions: `make` refers only to the URL, the
    // type and the bytes.
    co_return co_await put_policy(std::move(client), make);
}

awaitable<Status> put_presigned_open_file_with_retry(IngestClient client, std::string put_url,
                                                     std::string content_type, int fd, std::filesystem::path shown,
                                                     std::uint64_t size) {
    auto make = [&]() -> Result<HttpRequest> {
        auto file = read_from_start(fd);
        if (!file.ok())
            return Error::msg(fmt::format("Failed to read {}: {}", shown.string(), file.error().display()));
        HttpRequest r;
        r.method = "PUT";
        r.url = put_url;
        r.secret_url = true;
        r.path_as_is = true;
        // The header and body_file_size below come from the same `size`, so the announced and the
        // streamed length agree.
        r.headers = {{"Content-Type", content_type}, {"Content-Length", std::to_string(size)}};
        r.body_file = std::move(*file);
        r.body_file_size = size;
        return r;
    };
    co_return co_await put_policy(std::move(client), make);
}

awaitable<Result<std::optional<JsonView>>> get_json_with_retry(IngestClient client, std::string url) {
    using R = Result<std::optional<JsonView>>;
    auto attempt = [&](RetryAttempt a) -> awaitable<RetryStep<R>> {
        HttpRequest req;
        req.method = "GET";
        req.url = url;
        req.headers = ingest_auth_headers(client);
        HttpResult r = co_await client.http.send(std::move(req), client.cancel_token());
        if (!r.ok()) {
            Error e = Error::msg(fmt::format("Resume request failed: {}", r.error().display()));
            co_return RetryStep<R>::retry_if(r.error().may_pass(), std::move(e));
        }
        const int s = r.value().status;
        // Tested before the error branches, where a 404 would end as a failure; this way the
        // caller can tell "no such state" from "could not ask".
        if (s == 404) co_return RetryStep<R>::stop(std::optional<JsonView>());
        if (success(s)) {
            // A 2xx reply that doesn't parse ends the policy at once and is not asked for again.
            Result<JsonView> v = JsonView::parse(std::move(r.value().body));
            if (!v.ok())
                co_return RetryStep<R>::stop(Error::msg(
                    fmt::format("Failed to parse resume response: {}", decoding_error_text(v.error()))));
            co_return RetryStep<R>::stop(std::optional<JsonView>(std::move(*v)));
        }
        if (retried_status(s) && !a.last)
            co_return RetryStep<R>::retry(Error::msg(fmt::format("Resume error {}", status_text(s))));
        Error full =
            Error::msg(fmt::format("Resume error {}: {}", status_text(s), r.value().quoted_text()));
        // A 503 on attempt 4 and a 403 on attempt 1 both get the full text, but only the 503
        // counts as retryable. A 304 stops here at once, unlike under the POST policy.
        co_return RetryStep<R>::retry_if(retried_status(s), std::move(full));
    };
    RetryContext ctx = retry_context(client, redact_url_credentials(url));
    R done = co_await run_with_retry(kGetPolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

std::optional<std::uint64_t> response_header_u64(const HttpHeaders& headers, std::string_view name) {
    auto v = find_header(headers, name);
    if (!v) return std::nullopt;
    return parse_decimal_u64(*v);
}

}  // namespace velmora
