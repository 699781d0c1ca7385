#include "cloud/read_api.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "cloud/ingest_client.hpp"
#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

HttpClientOptions read_api_http_options() {
    HttpClientOptions o;
    o.total_timeout = std::chrono::milliseconds(kReadApiTotalTimeout);
    o.connect_timeout = std::chrono::milliseconds(kReadApiConnectTimeout);
    o.idle_timeout = std::chrono::milliseconds(kReadApiIdleTimeout);
    // Long downloads are fine while they flow.
    o.streamed_rate_floor = HttpRateFloor{};
    o.receive_buffer_bytes = kReadApiReceiveBuffer;
    o.max_body_bytes = kReadApiReplyBytes;
    return o;
}

ReadApiClient new_read_api_client(std::string api_key, std::string_view metrics_url, std::string_view assets_url,
                                  std::string_view metadata_url) {
    // The services may quote the key back. The Cloudflare Access secret in
    // the environment is a credential of this process too, though no read
    // carries it: reading it remembers it.
    remember_secret(api_key);
    (void)CfAccessHeaders::from_env();
    return ReadApiClient{std::move(api_key), strip_trailing_slashes(metrics_url), strip_trailing_slashes(assets_url),
                         strip_trailing_slashes(metadata_url), HttpClient(read_api_http_options())};
}

HttpRequest read_api_request(const ReadApiClient& client, std::string method, std::string url) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"Authorization", "Bearer " + client.api_key}};
    return req;
}

HttpRequest read_api_post_request(const ReadApiClient& client, std::string url, const Json& body) {
    HttpRequest req = read_api_request(client, "POST", std::move(url));
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json_compact(body);
    return req;
}

Error read_api_status_error(const HttpResponse& response) {
    return Error::msg(
        fmt::format("API error {}: {}", status_text(response.status), response.quoted_text()));
}

Error read_api_transport_error(const HttpError& error) {
    // A reply whose head arrived but whose body broke off is reported by its
    // status when that status was already a refusal.
    return Error::msg(fmt::format("Request failed: {}", error.display()));
}

Result<JsonView> decode_read_api_view(std::string body) {
    auto view = JsonView::parse(std::move(body));
    if (!view) return Error::msg(fmt::format("Invalid JSON response: {}", view.error().display()));
    return std::move(*view);
}

boost::asio::awaitable<Result<HttpResponse>> read_api_send(const ReadApiClient& client, HttpRequest req,
                                                           std::string_view body_failure) {
    HttpResult r = co_await client.http.send(std::move(req));
    if (!r.ok()) {
        const HttpError& e = r.error();
        if (e.file_create_failed || e.file_write_failed) co_return Error::os(e.file_errno != 0 ? e.file_errno : EIO);
        // Too large to hold says more than the status of its head.
        if (e.kind == HttpErrorKind::Body && e.status != 0 && !e.body_too_large) {
            // The head said "refused" and only the body went missing: the
            // status is the answer, with an empty body text.
            if (e.status < 200 || e.status > 299) {
                HttpResponse head;
                head.status = e.status;
                co_return read_api_status_error(head);
            }
            co_return Error::msg(fmt::format("{}: {}", body_failure, e.display()));
        }
        co_return read_api_transport_error(e);
    }
    HttpResponse& resp = r.value();
    if (resp.status < 200 || resp.status > 299) co_return read_api_status_error(resp);
    co_return std::move(resp);
}

namespace {

// The body of a 2xx reply, or the message of what went wrong.
boost::asio::awaitable<Result<std::string>> send_for_body(const ReadApiClient& client, HttpRequest req) {
    Result<HttpResponse> r = co_await read_api_send(client, std::move(req));
    if (!r) co_return std::move(r).take_error();
    co_return std::move(r->body);
}

boost::asio::awaitable<Result<JsonView>> send_for_view(const ReadApiClient& client, HttpRequest req) {
    Result<std::string> body = co_await send_for_body(client, std::move(req));
    if (!body) co_return std::move(body).take_error();
    co_return decode_read_api_view(std::move(*body));
}

}  // namespace

boost::asio::awaitable<Result<JsonView>> read_api_get_view(const ReadApiClient& client, std::string url) {
    co_return co_await send_for_view(client, read_api_request(client, "GET", std::move(url)));
}

boost::asio::awaitable<Result<JsonView>> read_api_post_view(const ReadApiClient& client, std::string url,
                                                            const Json& body) {
    co_return co_await send_for_view(client, read_api_post_request(client, std::move(url), body));
}

boost::asio::awaitable<Result<std::string>> read_api_post_text(const ReadApiClient& client, std::string url,
                                                               const Json& body) {
    co_return co_await send_for_body(client, read_api_post_request(client, std::move(url), body));
}

Status check_path_segment(std::string_view what, std::string_view value) {
    if (value.empty() || value == "." || value == "..") {
        return Error::msg(fmt::format("Invalid {} '{}': it would address another path of the service", what, value));
    }
    return ok_status();
}

}  // namespace velmora
