/*
 * Judges a URL by the parts parse_url gives, so the host tested here is the one curl would connect
 * to. check_setting_url asks first whether the text has a host at all, then applies the scheme and
 * loopback rule, and puts the setting's name before the reason.
 */
#include "net/url_policy.hpp"

#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "net/url.hpp"

namespace velmora {

bool is_loopback_host(std::string_view host) {
    // The size test comes first because front() and back() need a non-empty view. "[::1]" has five
    // characters, so substr(1, 3) leaves "::1".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && (addr.to_uint() >> 24) == 127;
}

Status check_credential_url(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts || parts->host.empty()) return Error::msg("invalid URL");
    if (parts->scheme == "https") return ok_status();
    if (parts->scheme != "http") return Error::msg(fmt::format("unsupported URL scheme `{}`", parts->scheme));
    if (!is_loopback_host(parts->host)) return Error::msg("plain http is only allowed to a loopback host");
    return ok_status();
}

Status check_setting_is_url(std::string_view setting, std::string_view url) {
    auto parts = parse_url(url);
    if (parts && !parts->host.empty()) return ok_status();
    return Error::msg(fmt::format("{} is not a URL: it needs http:// or https:// in front, as in http://127.0.0.1:8080",
                                  setting));
}

Status check_setting_url(std::string_view setting, std::string_view url, std::string_view credential) {
    if (Status is_url = check_setting_is_url(setting, url); !is_url.ok()) return is_url;
    Status st = check_credential_url(url);
    if (st.ok()) return st;
    return Error::msg(fmt::format("{} cannot receive {}: {}", setting, credential, st.error().display()));
}

}  // namespace velmora
