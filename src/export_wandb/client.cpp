/*
 * Talks to the W&B GraphQL endpoint and sets up the client that does so. A client carries the key,
 * one HTTP client for queries, another for file transfers, and the clock for retries. A query is
 * posted as JSON, and each attempt is sorted by transport error or status into retry or stop; a
 * 2xx body is then parsed and checked for GraphQL errors. The header and wait helpers turn a
 * server's Retry-After into a bounded pause.
 */
#include "export_wandb/client.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "basics/base64.hpp"
#include "cloud/ingest_client.hpp"
#include "logging/log.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kFirstBackoff = 1s;
constexpr Clock::duration kBackoffCeiling = 16s;
// A Retry-After beyond this is read as this: a misbehaving server must not
// park a task for hours (or overflow the duration).
constexpr std::uint64_t kRetryAfterCapSecs = 300;

// A wait as a duration with its unit: "7s", "0ns".
std::string duration_text(Clock::duration d) {
    // Cut to whole seconds, so 1500 ms reads "1s" and 400 ms reads "0s"; only an exact zero gives
    // "0ns".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (d == Clock::duration::zero()) return "0ns";
    return fmt::format("{}s", secs);
}

}  // namespace

Result<JsonView> graphql_reply(std::string body) {
    auto parsed = JsonView::parse(std::move(body));
    // GraphQL can report errors in a reply whose HTTP status is a success, so parsing alone does
    // not settle it: a reply with "errors" fails here even if it also carries data.
    if (!parsed.ok()) return Error::msg("Failed to parse GraphQL response: " + parsed.error().display());
    if (JsonNode errors = parsed->root().find("errors"))
        return Error::msg("GraphQL errors: " + quoted_outside_text(errors.dump(0)));
    return parsed;
}

JsonNode graphql_data(const JsonView& reply) { return reply.root().find("data"); }

bool retried_wandb_transport_failure(const HttpError& e) {
    // `timed_out` is tested apart from the kind, so a timeout while the body was being read counts
    // as well. A body that merely broke off does not.
    return e.timed_out || e.kind == HttpErrorKind::Timeout || e.kind == HttpErrorKind::Connect ||
           e.kind == HttpErrorKind::Send;
}

RetryPolicy wandb_retry_policy(int attempts) {
    return RetryPolicy{attempts, kFirstBackoff, kBackoffCeiling, "", "", "", kWandbLog};
}

Clock::duration retry_after_wait(std::uint64_t secs) {
    // 7 gives 7 s, 3600 gives 300 s.
    return std::chrono::seconds(std::min(secs, kRetryAfterCapSecs));
}

std::optional<std::string> visible_header(const HttpResponse& response, std::string_view name) {
    auto v = response.header(name);
    if (!v) return std::nullopt;
    // Printable ASCII and tab pass; a single other byte discards the whole value rather than being
    // cut out.
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_retry_after(const HttpResponse& response) {
    auto v = visible_header(response, "retry-after");
    if (!v) return std::nullopt;
    // HTTP also allows a date here. That is no decimal number, so it gives nullopt and the caller
    // keeps its own backoff.
    return parse_decimal_u64(*v);
}

std::string WandbClient::basic_auth() const {
    // The same alphabet and padding as in new_wandb_client, where this form is remembered as a
    // secret; if the two differed, the redaction would look for the wrong text.
    return "Basic " + base64_encode("api:" + api_key, Base64Alphabet::Standard, Base64Padding::Padded);
}

bool WandbClient::same_origin_as_base(std::string_view url) const { return same_origin(url, base_url); }

WandbClient new_wandb_client(std::string_view base_url, std::string api_key) {
    WandbClient c;
    // Paths are appended with their own slash, as in base_url + "/graphql", so a trailing one
    // would double it.
    c.base_url = strip_trailing_slashes(base_url);
    c.api_key = std::move(api_key);
    // W&B may quote the key back in an error, plain or in its Basic form.
    remember_secret(c.api_key);
    if (!c.api_key.empty())
        remember_secret(base64_encode("api:" + c.api_key, Base64Alphabet::Standard, Base64Padding::Padded));
    // Queries and transfers have separate clients because their body caps and time limits differ.
    HttpClientOptions graphql = HttpClientOptions::with(60s);
    graphql.max_body_bytes = kWandbReplyBytes;
    c.http = HttpClient(graphql);
    // A file held in memory has the whole request's 60 s; one written to
    // disk has no total bound while it keeps the rate floor.
    HttpClientOptions transfer;
    transfer.max_body_bytes = kMaxDownloadBytes;
    transfer.total_timeout = 60s;
    transfer.connect_timeout = 30s;
    transfer.idle_timeout = 60s;
    transfer.streamed_rate_floor = HttpRateFloor{};
    c.transfer_http = HttpClient(transfer);
    c.clock = shared_real_clock();
    return c;
}

WandbClient with_download_diagnostics(WandbClient client, DownloadDiagnosticsSink sink) {
    // `client` is the caller's value passed by copy or move, so a caller that passes a copy keeps
    // its own sink unchanged.
    client.diagnostics = std::move(sink);
    return client;
}

// The parameters are taken by value so that they live in the coroutine across its suspensions. The
// attempt lambda refers to them and to the locals here, which holds because the retry loop is
// awaited before this function ends.
boost::asio::awaitable<Result<JsonView>> post_wandb_graphql(WandbClient client, std::string query,
                                                             Json variables) {
    Json body = Json::object();
    body["query"] = std::move(query);
    body["variables"] = std::move(variables);
    // Serialized once; each attempt copies the text, since send() takes its request over.
    const std::string text = json_compact(body);
    const std::string url = client.base_url + "/graphql";
    using R = Result<JsonView>;
    auto attempt = [&](RetryAttempt a) -> boost::asio::awaitable<RetryStep<R>> {
        // Named only once an attempt fails, with that attempt's cause.
        auto exhausted = [](std::string_view cause) {
            return R(Error::msg(fmt::format("GraphQL request failed after max retries: {}", cause)));
        };
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Authorization", client.basic_auth()}, {"Content-Type", "application/json"}};
        req.body = text;
        HttpResult r = co_await client.http.send(std::move(req));
        // Afterwards either `resp` is set, or just `status` is known because the body was lost.
        // The branches below must check `resp` before touching headers or body.
        int status = 0;
        const HttpResponse* resp = nullptr;
        if (r.ok()) {
            resp = &r.value();
            status = resp->status;
        } else if (r.error().kind == HttpErrorKind::Body && r.error().status != 0 && !r.error().timed_out &&
                   !r.error().body_too_large) {
            // The head arrived but its body broke off: judged by the status.
            status = r.error().status;
        } else if (retried_wandb_transport_failure(r.error())) {
            log::warn(kWandbLog, "Request error (attempt {}): {}", a.number - 1, r.error().display());
            co_return RetryStep<R>::retry(exhausted(r.error().display()));
        } else {
            co_return RetryStep<R>::stop(Error::msg("GraphQL request failed: " + r.error().display()));
        }

        if (status == 429) {
            // The planned backoff holds unless the server names a wait: Retry-After 7 waits 7 s.
            // Without a complete response the header cannot be read and the backoff stays.
            Clock::duration wait = a.next_wait;
            if (resp != nullptr) {
                if (auto secs = parse_retry_after(*resp)) wait = retry_after_wait(*secs);
            }
            log::warn(kWandbLog, "Rate limited (429), retrying in {}...", duration_text(wait));
            co_return RetryStep<R>::retry(exhausted(status_text(status))).after(wait);
        }
        if (status >= 500 && status <= 599) {
            log::warn(kWandbLog, "Server error {}, retrying...", status_text(status));
            // The error handed to retry() already carries the "after max retries" wording together
            // with this attempt's status.
            co_return RetryStep<R>::retry(exhausted(status_text(status)));
        }
        if (status >= 200 && status <= 299) {
            if (resp == nullptr)
                co_return RetryStep<R>::stop(Error::msg("Failed to parse GraphQL response: " + r.error().display()));
            // Final either way: a reply that does not parse or that holds GraphQL errors is
            // returned as an error, not tried again.
            co_return RetryStep<R>::stop(graphql_reply(std::move(r.value().body)));
        }
        // What remains, such as a 401 or 404, would not change on a repeat and stops at once. The
        // quoted body is empty if it was lost on the way.
        std::string body_text = resp != nullptr ? resp->quoted_text() : std::string();
        co_return RetryStep<R>::stop(
            Error::msg(fmt::format("GraphQL request failed ({}): {}", status_text(status), body_text)));
    };
    // The context gets a bare pointer to the clock; `client`, held by this coroutine, keeps the
    // clock alive until the retries end.
    RetryContext ctx{client.clock.get(), nullptr, std::string(), {}};
    const RetryPolicy policy = wandb_retry_policy();
    R done = co_await run_with_retry(policy, std::move(ctx), std::move(attempt));
    co_return done;
}

}  // namespace velmora
