#include "export_wandb/url_parts.hpp"

#include <curl/curl.h>

#include "common/text.hpp"

namespace velmora {

namespace {

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }

    std::optional<std::string> get(CURLUPart part) const {
        char* v = nullptr;
        if (curl_url_get(h, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
        std::string out = v;
        curl_free(v);
        return out;
    }
};

CURLUcode set_url(CurlUrl& u, std::string_view url) {
    if (u.h == nullptr) return CURLUE_OUT_OF_MEMORY;
    // Keep the text as given: no guessing of a scheme, blanks refused.
    return curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
}

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    CurlUrl u;
    if (set_url(u, url) != CURLUE_OK) return std::nullopt;
    UrlParts p;
    p.scheme = ascii_lowercase(u.get(CURLUPART_SCHEME).value_or(""));
    p.host = u.get(CURLUPART_HOST);
    if (p.host && p.host->empty()) p.host.reset();
    if (p.host && (p.scheme == "http" || p.scheme == "https")) *p.host = ascii_lowercase(*p.host);
    p.path = u.get(CURLUPART_PATH).value_or("");
    p.query = u.get(CURLUPART_QUERY);
    return p;
}

std::string url_parse_error(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return "URL contains a NUL byte";
    CurlUrl u;
    return curl_url_strerror(set_url(u, url));
}

}  // namespace velmora
