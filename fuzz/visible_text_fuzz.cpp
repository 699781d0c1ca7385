// Feeds arbitrary bytes to visible_text, which every outside name and
// message passes through before a terminal or a log sees it: whatever comes
// in, what goes out is well-formed UTF-8 without a single control character,
// bidi controls and characters that show nothing included, and a cut of it
// for a column stays in bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "basics/text.hpp"
#include "basics/visible_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = velmora::visible_text(bytes);
    if (!velmora::is_valid_utf8(shown)) std::abort();
    for (std::size_t i = 0; i < shown.size();) {
        const char32_t c = velmora::next_utf8_scalar(shown, i);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) std::abort();
        if (velmora::is_hidden_scalar(c)) std::abort();
    }
    // A wider column never shows less; a cut never splits a character.
    std::size_t last_scalars = 0, last_bytes = 0;
    for (std::size_t limit = 0; limit <= shown.size() && limit < 64; ++limit) {
        const std::string_view by_scalars = velmora::visible_prefix_scalars(shown, limit);
        const std::string_view by_bytes = velmora::visible_prefix_bytes(shown, limit);
        if (velmora::scalar_count(by_scalars) > limit || !velmora::is_valid_utf8(by_scalars)) std::abort();
        if (by_bytes.size() > limit || !velmora::is_valid_utf8(by_bytes)) std::abort();
        if (by_scalars.size() < last_scalars || by_bytes.size() < last_bytes) std::abort();
        last_scalars = by_scalars.size();
        last_bytes = by_bytes.size();
    }
    // Text with nothing to show differently comes back unchanged.
    if (shown.find('\\') == std::string::npos && shown != bytes) std::abort();
    return 0;
}
