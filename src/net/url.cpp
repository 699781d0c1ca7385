#include "net/url.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "basics/text.hpp"

namespace velmora {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> curl_part(const CurlUrl& u, CURLUPart part, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string out = v;
    curl_free(v);
    return out;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "host", "host:port" or "[v6]:port": what an authority without a user part
// looks like. Anything else (a port of letters) means a user part that
// holds a raw "/", "?" or "#" and so runs past where the authority seems to
// end.
bool looks_like_host_and_port(std::string_view a) {
    if (a.starts_with('[')) {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = a.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && all_digits(rest.substr(1)));
    }
    auto colon = a.find(':');
    return colon == std::string_view::npos || all_digits(a.substr(colon + 1));
}

// Where the authority starts: after "scheme:" and its slashes (curl takes
// one to three), or at the start of a text written without a scheme.
std::size_t authority_start(std::string_view url) {
    const auto first = url.find_first_of("/?#");
    if (first == std::string_view::npos || first == 0 || url[first] != '/' || url[first - 1] != ':') return 0;
    return std::min(url.find_first_not_of('/', first), url.size());
}

}  // namespace

Result<Url> parse_url(std::string_view text, UrlSchemes schemes) {
    // curl reads a C string: a NUL would hide whatever follows it.
    if (text.find('\0') != std::string_view::npos) return Error::msg("URL contains a NUL byte");
    CurlUrl u(curl_url(), &curl_url_cleanup);
    if (!u) return Error::msg(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    // Keep the text as given: no guessing of a scheme, blanks refused.
    const unsigned flags = schemes == UrlSchemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), flags); rc != CURLUE_OK)
        return Error::msg(curl_url_strerror(rc));
    Url out;
    out.scheme = ascii_lowercase(curl_part(u, CURLUPART_SCHEME).value_or(""));
    out.user = curl_part(u, CURLUPART_USER).value_or("");
    out.password = curl_part(u, CURLUPART_PASSWORD).value_or("");
    out.host = curl_part(u, CURLUPART_HOST).value_or("");
    out.port = curl_part(u, CURLUPART_PORT).value_or("");
    out.port_or_default = curl_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    out.path = curl_part(u, CURLUPART_PATH).value_or("");
    out.query = curl_part(u, CURLUPART_QUERY);
    return out;
}

std::string redact_url_credentials(std::string_view url) {
    // A shown URL shows the same again: when a cut leaves an authority that
    // still reads as a user part (a port of letters, an "@" further on),
    // the cut that showing it again would make follows at once. The kept
    // front (scheme and slashes) and the rest are held apart, so that each
    // cut costs what it looks at, not the whole text again.
    std::string head;
    std::string_view rest = url;
    while (true) {
        if (head.empty()) {
            const std::size_t start = authority_start(rest);
            head = std::string(rest.substr(0, start));
            rest.remove_prefix(start);
        } else {
            const std::size_t slashes = std::min(rest.find_first_not_of('/'), rest.size());
            head += std::string(rest.substr(0, slashes));
            rest.remove_prefix(slashes);
        }
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        const std::string_view authority = rest.substr(0, end);
        std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) {
            if (looks_like_host_and_port(authority)) break;
            // A password with a raw "/", "?" or "#": an "@" further on ends
            // it, the last one before any query, else the first one.
            // Cutting too much of a URL that cannot be fetched anyway beats
            // showing part of a password.
            const std::size_t first_at = rest.find('@');
            if (first_at == std::string_view::npos) break;
            const std::size_t query = rest.find_first_of("?#", first_at);
            at = rest.rfind('@', query == std::string_view::npos ? std::string_view::npos : query - 1);
        }
        rest.remove_prefix(at + 1);
    }
    return head + std::string(rest);
}

std::string redact_credentials_in_text(std::string_view text) {
    static constexpr std::string_view kBetweenWords = " \t\r\n'\"<>(){},;`";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t word_end = std::min(text.find_first_of(kBetweenWords, at), text.size());
        if (word_end == at) {
            out += text[at++];
            continue;
        }
        const std::string_view word = text.substr(at, word_end - at);
        out += word.find('@') == std::string_view::npos ? std::string(word) : redact_url_credentials(word);
        at = word_end;
    }
    return out;
}

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

}  // namespace velmora
