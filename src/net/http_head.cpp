#include "net/http_head.hpp"

#include <curl/curl.h>

#include "basics/text.hpp"

namespace velmora {

namespace {

// Blanks and the line break around a header's name or value. A bare CR
// at either end counts as a blank: kept, it would make "\rContent-Length"
// a name that matches nothing and "\r5" a length that is no number.
bool head_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_head_text(std::string_view s) {
    while (!s.empty() && head_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && head_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The three-digit code after the protocol of a status line, or 0. A code
// is 100 to 999: "012" is none, not 12.
int status_code(std::string_view line) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() - sp - 1 < 3) return 0;
    const std::string_view code = line.substr(sp + 1, 3);
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]) || code[0] == '0') return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The charset parameter of a Content-Type value, lower-cased.
std::string content_type_charset(std::string_view ct) {
    const std::string lower = ascii_lowercase(ct);
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string_view v = std::string_view(lower).substr(pos + 8);
    auto end = v.find(';');
    if (end != std::string_view::npos) v = v.substr(0, end);
    v = trim_head_text(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

void ResponseHead::take_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
        done = false;
        status = status_code(line);
        return;
    }
    const std::string_view trimmed = trim_head_text(line);
    if (trimmed.empty()) {
        if (status >= 200) done = true;
        return;
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back({std::string(trim_head_text(trimmed.substr(0, colon))),
                       std::string(trim_head_text(trimmed.substr(colon + 1)))});
}

std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
    auto length = find_header(headers, "content-length");
    if (!length) return std::nullopt;
    return parse_decimal_u64(trim_head_text(*length));
}

namespace {

// Whether a Content-Range value ("bytes 0-9/10") is all of a file of known
// length.
bool whole_content_range(std::string_view v) {
    v = trim_head_text(v);
    if (v.size() < 6 || !ascii_iequals(v.substr(0, 6), "bytes ")) return false;
    v = trim_head_text(v.substr(6));
    const auto dash = v.find('-');
    const auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    const auto first = parse_decimal_u64(v.substr(0, dash));
    const auto last = parse_decimal_u64(v.substr(dash + 1, slash - dash - 1));
    const auto length = parse_decimal_u64(v.substr(slash + 1));
    return first && last && length && *first == 0 && *last < *length && *last + 1 == *length;
}

}  // namespace

std::optional<std::string> partial_reply_cause(const ResponseHead& head, bool asked_range) {
    if (head.status < 200 || head.status > 299) return std::nullopt;
    std::optional<std::string_view> length;
    for (const auto& h : head.headers) {
        if (!ascii_iequals(h.name, "content-length")) continue;
        if (length && *length != h.value) {
            const auto a = parse_decimal_u64(*length), b = parse_decimal_u64(h.value);
            if (!a || !b || *a != *b) return "two different Content-Length headers";
        }
        length = h.value;
    }
    if (asked_range) return std::nullopt;
    if (head.status == 206) return "a 206 Partial Content to a request for the whole file";
    if (auto range = find_header(head.headers, "content-range"); range && !whole_content_range(*range))
        return "a Content-Range that is not the whole file";
    return std::nullopt;
}

bool latin1_charset(const HttpHeaders& headers) {
    auto ct = find_header(headers, "content-type");
    if (!ct) return false;
    const std::string cs = content_type_charset(*ct);
    return cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "us-ascii";
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* h = curl_url();
    if (h == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // An absolute URL is kept as the service sent it: a dot segment in its
    // path may be part of what a presigned URL signs. A relative one is
    // resolved from the base as RFC 3986 says, dot segments and all.
    const bool absolute = curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
    if (!absolute) {
        curl_url_cleanup(h);
        h = curl_url();
        if (h == nullptr) return std::nullopt;
    }
    if (absolute || (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                     curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)) {
        char* v = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &v, 0) == CURLUE_OK) {
            out = v;
            curl_free(v);
        }
    }
    curl_url_cleanup(h);
    return out;
}

}  // namespace velmora
