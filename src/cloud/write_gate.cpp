#include "cloud/write_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/log.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 4;
constexpr std::uint64_t kDefaultRetryAfter = 10;

std::string budget_text() { return fmt::format("{}s", kWriteGateBudget.count()); }

bool cancelled(const CancelToken* c) { return c != nullptr && c->cancelled(); }

Error cancelled_error() { return Error::msg("Write-gate wait cancelled"); }

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> post_once_with_retry(IngestClient client, std::string url,
                                                                  Json body, std::string label) {
    const CancelToken* cancel = client.cancel_token();
    std::string last;
    Clock::duration delay = 1s;
    for (int n = 1; n <= kAttempts; ++n) {
        if (n >= 2) {
            bool waited = co_await client.clock->sleep(delay, cancel);
            if (!waited) co_return Error::msg(last);
            delay = std::min<Clock::duration>(delay * 2, 8s);
        }
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = ingest_auth_headers(client);
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json_compact(body);
        HttpResult r = co_await client.http.send(std::move(req), cancel);
        if (!r.ok()) {
            last = fmt::format("{} failed: {}", label, r.error().display());
        } else {
            int s = r.value().status;
            if (s != 429 && (s < 500 || s > 599 || s == 503)) co_return std::move(r.value());
            last = fmt::format("{} failed ({}): {}", label, status_text(s), r.value().text());
        }
        if (n == kAttempts || (!r.ok() && r.error().kind == HttpErrorKind::Cancelled)) co_return Error::msg(last);
        log::warn(kCloudLog, "{}; retrying ({}/{})", last, n, kAttempts - 1);
    }
    co_return Error::msg(last);
}

boost::asio::awaitable<Result<HttpResponse>> with_write_gate_retry(IngestClient client, std::string url,
                                                                   Json body, std::string label,
                                                                   const CancelToken* cancel) {
    Clock& clock = *client.clock;
    const auto start = clock.now();
    for (;;) {
        if (cancelled(cancel)) co_return cancelled_error();
        if (clock.now() - start >= kWriteGateBudget)
            co_return Error::msg(fmt::format("{} timed out after {}", label, budget_text()));
        Result<HttpResponse> r = co_await post_once_with_retry(client, url, body, label);
        if (!r.ok()) co_return std::move(r).take_error();
        if (cancelled(cancel)) co_return cancelled_error();
        HttpResponse& resp = *r;
        int s = resp.status;
        if (s >= 200 && s <= 299) co_return std::move(resp);
        std::uint64_t retry_after =
            response_header_u64(resp.headers, "retry-after").value_or(kDefaultRetryAfter);
        std::string text = resp.text();
        if (s != 503) co_return Error::msg(fmt::format("{} failed ({}): {}", label, status_text(s), text));
        auto left = kWriteGateBudget - (clock.now() - start);
        if (left <= Clock::duration::zero())
            co_return Error::msg(fmt::format("{} timed out after {}: {}", label, budget_text(), text));
        log::warn(kCloudLog, "{} paused by write-gate; retrying in {}s", label, retry_after);
        // Seconds beyond any budget are capped before they become a duration.
        Clock::duration want = std::chrono::seconds(std::min<std::uint64_t>(retry_after, 1u << 30));
        Clock::duration wait =
            std::chrono::duration_cast<std::chrono::seconds>(left) < want ? left : want;
        auto wait_start = clock.now();
        while (clock.now() - wait_start < wait) {
            if (cancelled(cancel)) co_return cancelled_error();
            Clock::duration slice = std::min<Clock::duration>(1s, wait - (clock.now() - wait_start));
            co_await clock.sleep(slice, cancel);
        }
        if (cancelled(cancel)) co_return cancelled_error();
    }
}

boost::asio::awaitable<Status> check_write_gate(IngestClient client, const CancelToken* cancel) {
    std::string url = client.url("/ingest/write-status");
    Result<HttpResponse> r = co_await with_write_gate_retry(std::move(client), std::move(url), Json::object(),
                                                            "Write-gate check", cancel);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

Result<bool> parse_cleanup_response(const HttpResponse& response) {
    Result<Json> v = parse_json(response.body);
    if (!v.ok())
        return Error::msg(fmt::format("Invalid cleanup response: {}", decoding_error_text(v.error())));
    if (v->is_object()) {
        auto it = v->find("deleted");
        if (it != v->end() && it->is_boolean()) return it->get<bool>();
    }
    return Error::msg("cleanup response missing deleted flag");
}

}  // namespace velmora
