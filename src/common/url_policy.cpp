/*
 * Decides whether a credential may be sent to a URL: https to any host, plain http only to this
 * machine. The URL is first split by libcurl's parser, then its host and scheme are judged, and a
 * refusal comes back as an error that the last function prefixes with the setting at fault.
 */
#include "common/url_policy.hpp"

#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace velmora {

namespace {

// A part the URL lacks reads as empty, so a port left to the scheme's default is empty too.
std::string url_part(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string out = v;
    curl_free(v);
    return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    // An IPv6 host comes from libcurl in brackets: "[::1]" is compared as "::1".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && (addr.to_uint() >> 24) == 127;
}

std::optional<SplitUrl> split_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::nullopt;
    std::string text(url);
    // Only absolute URLs with an explicit scheme count.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return SplitUrl{url_part(u.get(), CURLUPART_SCHEME), url_part(u.get(), CURLUPART_HOST),
                    url_part(u.get(), CURLUPART_PORT), url_part(u.get(), CURLUPART_USER),
                    url_part(u.get(), CURLUPART_PATH)};
}

Status check_credential_url(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || parts->host.empty()) return Error::msg("invalid URL");
    if (parts->scheme == "https") return ok_status();
    if (parts->scheme != "http") return Error::msg(fmt::format("unsupported URL scheme `{}`", parts->scheme));
    if (!is_loopback_host(parts->host)) return Error::msg("plain http is only allowed to a loopback host");
    return ok_status();
}

// `credential` is printed in the error, so pass a description, not the value.
Status check_setting_url(std::string_view setting, std::string_view url, std::string_view credential) {
    Status st = check_credential_url(url);
    if (st.ok()) return st;
    return Error::msg(fmt::format("{} cannot receive {}: {}", setting, credential, st.error().display()));
}

}  // namespace velmora
