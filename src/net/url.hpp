#pragma once
// The one reading of URLs in the program (libcurl's parser, so that what we
// check is what curl will connect to), and the form in which any URL is shown:
// without the "user:password@" a person may have written into it.

#include <optional>
#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// The parts of an absolute URL, as written (not percent-decoded); empty when
// absent.
struct Url {
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;  // an IPv6 address keeps its brackets
    std::string port;  // only a port written in the URL
    std::string port_or_default;  // the written port, else the scheme's own (when curl knows one)
    std::string path;
    std::optional<std::string> query;  // absent when there is no "?"
};

enum class UrlSchemes {
    Known,  // only schemes curl can speak: a request URL
    Any,    // any scheme: a URL only looked at, never fetched
};

// Needs an explicit scheme; the error is the parser's complaint.
Result<Url> parse_url(std::string_view text, UrlSchemes schemes = UrlSchemes::Known);

// The text with the user part of its authority ("user:password@", "user@")
// removed, everything else kept as written. Works on any text, URL or not:
// a text that names no such part comes back unchanged, and so does what
// this gave. Every URL that a message, a log line or a printed report shows
// goes through this.
std::string redact_url_credentials(std::string_view url);

// redact_url_credentials for every word of a text that may be a URL with a
// user part (one with an "@"), as in a library's error message quoting a
// URL: "Unsupported proxy syntax in 'http://u:pw@h:1'" loses "u:pw@".
std::string redact_credentials_in_text(std::string_view text);

// Percent-encodes a value for a URL path segment or query value: every byte
// but ASCII letters, digits and "-", ".", "_", "~" becomes %XX (upper case).
std::string percent_encode(std::string_view value);

}  // namespace velmora
