/*
 * Sends one key check to the server and folds its possible endings into a decoded reply or a
 * single error message. The URL is checked first, then the request goes out, then transport
 * errors, the HTTP status and the body are judged in that order. Both a plain bad status and a
 * reply whose body failed to arrive get their wording from for_status.
 */
#include "cli/verify_key.hpp"

#include <chrono>

#include <fmt/format.h>

#include "cloud/ingest_client.hpp"
#include "cloud/ingest_replies.hpp"
#include "secrets/secret_redaction.hpp"
#include "net/url.hpp"
#include "config/cloud_settings.hpp"

namespace velmora {

namespace {

Error for_status(int s) {
    if (s == 401 || s == 403) return Error::msg("API key was rejected by the server");
    // Tested before the 5xx range below, which would otherwise give 503 the general wording.
    if (s == 503) return Error::msg("Server is unavailable (may be starting up or misconfigured)");
    // 501 is left out because trying again later would not help: it falls through to the
    // unexpected status message, as do 404 and 302.
    if (s >= 500 && s <= 599 && s != 501)
        return Error::msg(fmt::format("Server error ({}) — try again later", status_text(s)));
    return Error::msg(fmt::format("Server returned unexpected status: {}", status_text(s)));
}

}  // namespace

Result<VerifyKeyResponse> decode_verify_key_response(std::string body) {
    auto obj = JsonObjectReader::parse(std::move(body));
    if (!obj) return std::move(obj).take_error();
    auto ok = obj->get_optional_bool("ok");
    if (!ok) return std::move(ok).take_error();
    auto org = obj->get_optional_string("orgName");
    // A member that cannot be read fails the whole decode, so no half-filled response is returned.
    if (!org) return std::move(org).take_error();
    VerifyKeyResponse out;
    out.ok = *ok;
    out.org_name = std::move(*org);
    return out;
}

boost::asio::awaitable<VerifyOutcome> verify_api_key(std::string api_key, std::string base_url) {
    co_return co_await verify_api_key_with(std::move(api_key), std::move(base_url),
                                           HttpClientOptions::with(std::chrono::seconds(10)));
}

boost::asio::awaitable<VerifyOutcome> verify_api_key_with(std::string api_key, std::string base_url,
                                                          HttpClientOptions options) {
    // Typed at a prompt, given by a flag or read from the file: the service
    // may quote it back.
    remember_secret(api_key);
    // Comes before the client is created, so a refused URL ends here and the key is never sent.
    if (auto st = check_api_key_url("The host", base_url); !st.ok()) co_return std::move(st).take_error();
    HttpClient http(std::move(options));
    HttpRequest req;
    req.method = "POST";
    // Stripping first keeps a base URL ending in "/" from producing a double slash before the
    // path.
    req.url = strip_trailing_slashes(base_url) + "/ingest/verify-key";
    req.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
    req.body = "{}";
    HttpResult r = co_await http.send(std::move(req));
    if (!r.ok()) {
        const HttpError& e = r.error();
        // The status had arrived although the body failed, so it still decides the message: 401
        // reports a rejected key, while 200 reports an invalid response.
        if (e.kind == HttpErrorKind::Body && e.status >= 200) {
            if (e.status <= 299) co_return Error::msg(fmt::format("Invalid response: {}", e.display()));
            co_return for_status(e.status);
        }
        if (e.kind == HttpErrorKind::Timeout)
            co_return Error::msg("Connection timed out — server may be unreachable or slow");
        if (e.kind == HttpErrorKind::Connect)
            co_return Error::msg(fmt::format("Cannot connect to {} — check the URL and your network",
                                             redact_url_credentials(base_url)));
        co_return Error::msg(fmt::format("Request failed: {}", e.display()));
    }
    int s = r.value().status;
    if (s < 200 || s > 299) co_return for_status(s);
    Result<VerifyKeyResponse> decoded = decode_verify_key_response(std::move(r.value().body));
    // The reader's words quote the reply only through the quote of outside
    // text.
    if (!decoded.ok())
        co_return Error::msg(
            fmt::format("Invalid response: error decoding response body: {}", decoded.error().display()));
    // A 2xx reply with ok false or absent is still a successful outcome, so callers have to
    // compare ok with true before treating the key as accepted.
    co_return std::move(*decoded);
}

}  // namespace velmora
