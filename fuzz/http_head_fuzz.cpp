// Feeds arbitrary bytes to the reading of an HTTP response head, one line
// at a time as curl hands them over (a final head after any 1xx), then the
// rest as its body: the status, the header lines, the announced length,
// whether the head offers a part of a body as the whole, the charset that
// decides how the body reads as text, and where a redirect leads. Every
// command reads such heads from whatever answers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "basics/text.hpp"

using namespace velmora;

namespace {

bool blank_at_an_end(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return !s.empty() && (blank(s.front()) || blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    ResponseHead head;
    std::size_t pos = 0;
    while (pos < in.size() && !head.done) {
        const std::size_t nl = in.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
        head.take_line(in.substr(pos, end - pos));
        pos = end;
    }
    const std::string_view body = in.substr(pos);

    // A status is three digits or none; a head ends only once it is final.
    if (head.status != 0 && (head.status < 100 || head.status > 999)) std::abort();
    if (head.done && head.status < 200) std::abort();
    for (const auto& h : head.headers) {
        if (h.name.find(':') != std::string::npos || blank_at_an_end(h.name) || blank_at_an_end(h.value))
            std::abort();
    }

    // The announced length is the header's digits exactly, never more.
    if (auto n = announced_length(head.headers)) {
        const std::string value = *find_header(head.headers, "content-length");
        const std::string_view digits = std::string_view(value).substr(value.starts_with('+') ? 1 : 0);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
        if (parse_decimal_u64(value) != n) std::abort();
    }

    // A part of a body is never offered as the whole: a 206 to a request
    // without a range always has a cause, and none holds with a range.
    const auto partial = partial_reply_cause(head, false);
    if (head.status == 206 && !partial) std::abort();
    if (partial && (head.status < 200 || head.status > 299)) std::abort();
    if (partial_reply_cause(head, true) && !partial) std::abort();

    HttpResponse r;
    r.status = head.status;
    r.headers = head.headers;
    r.body = std::string(body);
    const std::string text = r.text();
    if (!is_valid_utf8(text)) std::abort();
    // Read as ISO-8859-1, every byte is one character: at most two bytes.
    if (latin1_charset(r.headers) && (text.size() < body.size() || text.size() > 2 * body.size())) std::abort();
    if (!is_valid_utf8(r.quoted_text())) std::abort();

    // A redirect goes where the Location leads from the URL that answered.
    if (auto location = r.header("location")) {
        if (auto next = resolve_location("https://api.example.test/v1/runs?page=2", *location)) {
            if (next->empty()) std::abort();
            (void)same_origin(*next, "https://api.example.test/");
        }
    }
    return 0;
}
