#include "export_wandb/client.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "cloud/ingest_client.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "export_wandb/download.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 4;
constexpr Clock::duration kFirstBackoff = 1s;
constexpr Clock::duration kBackoffCeiling = 16s;
// A Retry-After beyond this is read as this: a misbehaving server must not
// park a task for hours (or overflow the duration).
constexpr std::uint64_t kRetryAfterCapSecs = 300;

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A wait as a duration with its unit: "7s", "0ns".
std::string duration_text(Clock::duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (d == Clock::duration::zero()) return "0ns";
    return fmt::format("{}s", secs);
}

bool retried_transport_failure(const HttpError& e) {
    return e.timed_out || e.kind == HttpErrorKind::Timeout || e.kind == HttpErrorKind::Connect ||
           e.kind == HttpErrorKind::Send;
}

}  // namespace

Clock::duration next_backoff(Clock::duration waited) {
    return std::min<Clock::duration>(waited * 2, kBackoffCeiling);
}

Clock::duration retry_after_wait(std::uint64_t secs) {
    return std::chrono::seconds(std::min(secs, kRetryAfterCapSecs));
}

std::string WandbClient::basic_auth() const { return "Basic " + base64("api:" + api_key); }

bool WandbClient::same_origin_as_base(std::string_view url) const { return same_origin(url, base_url); }

WandbClient new_wandb_client(std::string_view base_url, std::string api_key) {
    WandbClient c;
    c.base_url = strip_trailing_slashes(base_url);
    c.api_key = std::move(api_key);
    c.http = HttpClient(HttpClientOptions::with(60s));
    HttpClientOptions transfer;
    transfer.total_timeout = 0ms;
    transfer.connect_timeout = 30s;
    transfer.idle_timeout = 60s;
    c.transfer_http = HttpClient(transfer);
    c.clock = shared_real_clock();
    return c;
}

WandbClient with_download_diagnostics(WandbClient client, DownloadDiagnosticsSink sink) {
    client.diagnostics = std::move(sink);
    return client;
}

boost::asio::awaitable<Result<Json>> post_wandb_graphql(WandbClient client, std::string query, Json variables) {
    Json body = Json::object();
    body["query"] = std::move(query);
    body["variables"] = std::move(variables);
    const std::string text = json_compact(body);
    const std::string url = client.base_url + "/graphql";
    Clock::duration backoff = kFirstBackoff;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            co_await client.clock->sleep(backoff);
            backoff = next_backoff(backoff);
        }
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Authorization", client.basic_auth()}, {"Content-Type", "application/json"}};
        req.body = text;
        HttpResult r = co_await client.http.send(std::move(req));
        int status = 0;
        const HttpResponse* resp = nullptr;
        if (r.ok()) {
            resp = &r.value();
            status = resp->status;
        } else if (r.error().kind == HttpErrorKind::Body && r.error().status != 0 && !r.error().timed_out) {
            // The head arrived but its body broke off: judged by the status.
            status = r.error().status;
        } else if (retried_transport_failure(r.error())) {
            log::warn(kWandbLog, "Request error (attempt {}): {}", attempt, r.error().display());
            continue;
        } else {
            co_return Error::msg("GraphQL request failed: " + r.error().display());
        }

        if (status == 429) {
            if (resp != nullptr) {
                if (auto secs = parse_retry_after(*resp)) backoff = retry_after_wait(*secs);
            }
            log::warn(kWandbLog, "Rate limited (429), retrying in {}...", duration_text(backoff));
            continue;
        }
        if (status >= 500 && status <= 599) {
            log::warn(kWandbLog, "Server error {}, retrying...", status_text(status));
            continue;
        }
        if (status >= 200 && status <= 299) {
            if (resp == nullptr) co_return Error::msg("Failed to parse GraphQL response: " + r.error().display());
            auto parsed = parse_json(resp->body);
            if (!parsed.ok()) co_return Error::msg("Failed to parse GraphQL response: " + parsed.error().display());
            const Json& reply = *parsed;
            if (reply.is_object()) {
                auto errors = reply.find("errors");
                if (errors != reply.end()) co_return Error::msg("GraphQL errors: " + json_compact(*errors));
                auto data = reply.find("data");
                if (data != reply.end()) co_return Json(*data);
            }
            co_return Json(nullptr);
        }
        std::string body_text = resp != nullptr ? resp->text() : std::string();
        co_return Error::msg(fmt::format("GraphQL request failed ({}): {}", status_text(status), body_text));
    }
    co_return Error::msg("GraphQL request failed after max retries");
}

}  // namespace velmora
