// Feeds arbitrary bytes to the base64 decoders, as text, and to the encoder,
// as bytes. No decoder may crash; whatever the encoder writes, in either
// alphabet, padded or bare, the lenient decoder reads back as the bytes, and
// the strict one does too for the standard padded form; and what the strict
// decoder takes, the lenient one takes alike, and it is the one encoding of
// its bytes: encoded again, they give the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "basics/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::optional<std::string> strict = velmora::base64_decode_strict(input);
    const std::optional<std::string> lenient = velmora::base64_decode_lenient(input);
    if (strict && lenient != strict) std::abort();
    if (strict && velmora::base64_encode(*strict) != input) std::abort();
    if (lenient && lenient->size() > input.size() * 3 / 4) std::abort();

    for (const auto alphabet : {velmora::Base64Alphabet::Standard, velmora::Base64Alphabet::UrlSafe}) {
        for (const auto padding : {velmora::Base64Padding::Padded, velmora::Base64Padding::Bare}) {
            const std::string encoded = velmora::base64_encode(input, alphabet, padding);
            if (velmora::base64_decode_lenient(encoded) != input) std::abort();
            const bool standard_padded =
                alphabet == velmora::Base64Alphabet::Standard && padding == velmora::Base64Padding::Padded;
            if (standard_padded && velmora::base64_decode_strict(encoded) != input) std::abort();
        }
    }
    return 0;
}
