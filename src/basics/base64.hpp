#pragma once
// Base64 in the variants velmora's peers speak: the standard alphabet ("+/")
// and the URL-safe one ("-_"), with "=" padding or without, to encode; a
// strict decode for values that must be exactly one encoding, and a lenient
// one for text that may have been wrapped or written in either alphabet.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class Base64Alphabet {
    Standard,  // "+" and "/" for 62 and 63
    UrlSafe,   // "-" and "_": safe in a URL or a file name as it stands
};

enum class Base64Padding {
    Padded,  // "=" up to a whole number of four letters
    Bare,    // the letters only
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// The standard alphabet, padded: a whole number of four letters, "=" only as
// the last one or two of them, the bits of the last letter that fill no byte
// all zero, as the encoder writes them. None on anything else (a stray
// character, a letter of the URL-safe alphabet, a bad length, letters after
// padding, such a bit set): each value has one encoding.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Letters of either alphabet, in any mix; "=", CR and LF skipped wherever
// they stand; bits that do not fill a last byte dropped. None on any other
// character.
std::optional<std::string> base64_decode_lenient(std::string_view text);

namespace detail {
// The value of each byte as a letter of either alphabet, -1 for none.
extern const std::array<std::int8_t, 256> kBase64EitherSextets;
}  // namespace detail

// A letter of either alphabet, padding aside. Inline: the redaction asks it
// of each byte of every outside text it reads.
inline bool base64_letter(char c) { return detail::kBase64EitherSextets[static_cast<unsigned char>(c)] >= 0; }

}  // namespace velmora
