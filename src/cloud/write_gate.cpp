/*
 * Posts JSON in two nested layers of retrying. The inner layer repeats passing failures a few
 * times and hands other replies back; the outer one takes 2xx as success, sleeps through a 503 and
 * turns the remaining statuses into errors until its budget is spent. Two tokens are in play: the
 * client's own goes to each send and to the inner retry loop, while the cancel argument is looked
 * at by the outer loop and its sleeps.
 */
#include "cloud/write_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/json_view.hpp"
#include "logging/log.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// In seconds, for a 503 whose Retry-After gives no number.
constexpr std::uint64_t kDefaultRetryAfter = 10;

// Four attempts, waits of 1 s, 2 s and 4 s, each failure that another
// attempt follows logged with its error.
constexpr RetryPolicy kPostOncePolicy{4, 1s, 8s, "", "{error}; retrying ({retry}/{retries})", "", kCloudLog};

std::string budget_text() { return fmt::format("{}s", kWriteGateBudget.count()); }

// A null token means that the wait cannot be cancelled this way.
bool cancelled(const CancelToken* c) { return c != nullptr && c->cancelled(); }

Error cancelled_error() { return Error::msg("Write-gate wait cancelled"); }

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> post_once_with_retry(IngestClient client, std::string url,
                                                                  Json body, std::string label) {
    using R = Result<HttpResponse>;
    // Captures by reference, which holds because this coroutine's frame stays alive while
    // run_with_retry is awaited. The request is built anew on each attempt, since sending moves it
    // away.
    auto attempt = [&](RetryAttempt) -> boost::asio::awaitable<RetryStep<R>> {
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = ingest_auth_headers(client);
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json_compact(body);
        HttpResult r = co_await client.http.send(std::move(req), client.cancel_token());
        if (!r.ok()) {
            // The same message serves both cases: an error that may pass is tried again, another
            // ends the loop at once.
            Error e = Error::msg(fmt::format("{} failed: {}", label, r.error().display()));
            co_return RetryStep<R>::retry_if(r.error().may_pass(), std::move(e));
        }
        // A 503 is the write gate's answer, for the caller to read.
        const int s = r.value().status;
        // So 200, 404 and 503 stop here and count as results, while 429, 500 and 502 are tried
        // again.
        if (s != 429 && (s < 500 || s > 599 || s == 503)) co_return RetryStep<R>::stop(std::move(r.value()));
        co_return RetryStep<R>::retry(Error::msg(
            fmt::format("{} failed ({}): {}", label, status_text(s), r.value().quoted_text())));
    };
    RetryContext ctx{client.clock.get(), client.cancel_token(), label, {}};
    R done = co_await run_with_retry(kPostOncePolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

boost::asio::awaitable<Result<HttpResponse>> with_write_gate_retry(IngestClient client, std::string url,
                                                                   Json body, std::string label,
                                                                   const CancelToken* cancel) {
    Clock& clock = *client.clock;
    const auto start = clock.now();
    for (;;) {
        if (cancelled(cancel)) co_return cancelled_error();
        // The budget runs from the first pass and includes the time spent in posts. It is checked
        // only between passes, so a post already under way is not cut short by it.
        if (clock.now() - start >= kWriteGateBudget)
            co_return Error::msg(fmt::format("{} timed out after {}", label, budget_text()));
        // client, url and body are copied, not moved, because another pass may need them.
        Result<HttpResponse> r = co_await post_once_with_retry(client, url, body, label);
        if (!r.ok()) co_return std::move(r).take_error();
        if (cancelled(cancel)) co_return cancelled_error();
        HttpResponse& resp = *r;
        int s = resp.status;
        if (s >= 200 && s <= 299) co_return std::move(resp);
        std::uint64_t retry_after =
            response_header_u64(resp.headers, "retry-after").value_or(kDefaultRetryAfter);
        std::string text = resp.quoted_text();
        if (s != 503) co_return Error::msg(fmt::format("{} failed ({}): {}", label, status_text(s), text));
        auto left = kWriteGateBudget - (clock.now() - start);
        // The post may itself have used up what was left since the check above; this message can
        // also quote the service's last answer.
        if (left <= Clock::duration::zero())
            co_return Error::msg(fmt::format("{} timed out after {}: {}", label, budget_text(), text));
        log::warn(kCloudLog, "{} paused by write-gate; retrying in {}s", label, retry_after);
        // Seconds beyond any budget are capped before they become a duration.
        Clock::duration want = std::chrono::seconds(std::min<std::uint64_t>(retry_after, 1u << 30));
        // The shorter of the two. With 5.9 s left, a wanted 10 s becomes 5.9 s, after which the
        // check at the top of the loop reports the timeout; a wanted 5 s stays 5 s.
        Clock::duration wait =
            std::chrono::duration_cast<std::chrono::seconds>(left) < want ? left : want;
        auto wait_start = clock.now();
        // What remains is measured afresh for each slice, so a sleep that returns early or late
        // does not shift the end of the wait.
        while (clock.now() - wait_start < wait) {
            if (cancelled(cancel)) co_return cancelled_error();
            Clock::duration slice = std::min<Clock::duration>(1s, wait - (clock.now() - wait_start));
            co_await clock.sleep(slice, cancel);
        }
        if (cancelled(cancel)) co_return cancelled_error();
    }
}

boost::asio::awaitable<Status> check_write_gate(IngestClient client, const CancelToken* cancel) {
    // Built before client is moved into the call below.
    std::string url = client.url("/ingest/write-status");
    Result<HttpResponse> r = co_await with_write_gate_retry(std::move(client), std::move(url), Json::object(),
                                                            "Write-gate check", cancel);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

// A deleted of false is a successful result holding false. A missing member or another type, such
// as the string "true", is an error.
Result<bool> parse_cleanup_response(const HttpResponse& response) {
    auto reply = JsonView::parse(response.body);
    if (!reply.ok())
        return Error::msg(fmt::format("Invalid cleanup response: {}", decoding_error_text(reply.error())));
    const JsonNode deleted = reply->root().find("deleted");
    if (deleted.is_boolean()) return deleted.as_bool();
    return Error::msg("cleanup response missing deleted flag");
}

}  // namespace velmora
