// Feeds arbitrary bytes to visible_text, which every outside name and
// message passes through before a terminal or a log sees it: whatever comes
// in, what goes out is well-formed UTF-8 without a single control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/visible_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = velmora::visible_text(bytes);
    if (!velmora::is_valid_utf8(shown)) std::abort();
    for (std::size_t i = 0; i < shown.size();) {
        const char32_t c = velmora::next_utf8_scalar(shown, i);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) std::abort();
    }
    // Text with nothing to show differently comes back unchanged.
    if (shown.find('\\') == std::string::npos && shown != bytes) std::abort();
    return 0;
}
