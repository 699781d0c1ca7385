#pragma once
// The head of an HTTP response as velmora reads it: the status line and the
// header lines as curl hands them over one at a time, and what the client
// takes from them (the announced length, the charset that decides how the
// body reads as text, where a redirect leads). Kept apart from the
// transport so that it can be read, and tested, as the outside text it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct HttpHeader {
    std::string name;
    std::string value;
};

using HttpHeaders = std::vector<HttpHeader>;

// First value of a header, matched case-insensitively.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// A response head as far as it has arrived.
struct ResponseHead {
    // Of the latest status line; 0 when it held no three-digit code.
    int status = 0;
    // The blank line that ends a final head (not a 1xx) has arrived.
    bool done = false;
    // The header lines of the latest head, names and values without the
    // blanks around them; a line without a colon is left out.
    HttpHeaders headers;

    // One line as it arrived, its line break included. A status line starts
    // a new head: the final head follows any 1xx.
    void take_line(std::string_view line);
};

// The Content-Length a head announces, when it is a plain decimal number.
// A promise only: nothing is reserved or trusted from it.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers);

// Why a final 2xx head cannot make a whole reply, if it cannot: two
// different Content-Length headers (which one frames the body?), a 206
// Partial Content to a request that asked for no range, a Content-Range
// other than all of a file of known length. A part taken for the whole
// would be kept as a complete download.
std::optional<std::string> partial_reply_cause(const ResponseHead& head, bool asked_range);

// The body reads as ISO-8859-1 (its Content-Type names that charset or
// US-ASCII), else as UTF-8.
bool latin1_charset(const HttpHeaders& headers);

// The URL a Location leads to from `base`, resolved as a browser would;
// none when either does not parse.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace velmora
