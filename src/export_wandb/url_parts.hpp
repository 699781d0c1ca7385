#pragma once
// A view of a URL (see net/url.hpp) for classifying download URLs and
// naming stored objects.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct UrlParts {
    std::string scheme;
    // Lower case for web URLs; absent when the URL names no host.
    std::optional<std::string> host;
    // Without query and fragment; "/" for a web URL without a path.
    std::string path;
    // The raw query, absent when the URL has none.
    std::optional<std::string> query;
};

// Nothing when the text is not an absolute URL.
std::optional<UrlParts> parse_url_parts(std::string_view url);

// The parser's complaint about a text that is not a URL.
std::string url_parse_error(std::string_view url);

}  // namespace velmora
