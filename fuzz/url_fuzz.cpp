// Feeds arbitrary text to the URL parser and to the redaction every shown
// URL goes through. Whatever comes in: a URL shown once shows the same way
// again, and what curl would read as the user and password of a URL never
// survives the redaction.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = velmora::redact_url_credentials(text);
    if (shown.size() > text.size()) std::abort();
    if (velmora::redact_url_credentials(shown) != shown) std::abort();
    for (auto schemes : {velmora::UrlSchemes::Known, velmora::UrlSchemes::Any}) {
        auto parsed = velmora::parse_url(text, schemes);
        if (!parsed) continue;
        // The URL shown still names the same place, without anyone's name.
        auto again = velmora::parse_url(shown, schemes);
        if (!again) std::abort();
        if (!again->user.empty() || !again->password.empty()) std::abort();
        if (again->host != parsed->host || again->port != parsed->port || again->path != parsed->path) std::abort();
    }
    return 0;
}
