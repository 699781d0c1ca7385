/*
 * Reduces the general parser's result to the parts that download code compares, for URLs of any
 * scheme.
 */
#include "export_wandb/url_parts.hpp"

#include "basics/text.hpp"
#include "net/url.hpp"

namespace velmora {

std::optional<UrlParts> parse_url_parts(std::string_view url) {
    auto u = parse_url(url, UrlSchemes::Any);
    if (!u) return std::nullopt;
    UrlParts p;
    p.scheme = std::move(u->scheme);
    if (!u->host.empty()) p.host = std::move(u->host);
    // Host names ignore case, so lowering them lets callers compare with fixed domains by plain
    // equality.
    if (p.host && (p.scheme == "http" || p.scheme == "https")) *p.host = ascii_lowercase(*p.host);
    p.path = std::move(u->path);
    p.query = std::move(u->query);
    return p;
}

std::string url_parse_error(std::string_view url) {
    auto u = parse_url(url, UrlSchemes::Any);
    return u ? std::string() : u.error().display();
}

}  // namespace velmora
