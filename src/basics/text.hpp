#pragma once
// Text helpers for column layouts, for telling text from raw bytes and for
// reading plain decimal numbers.
// Widths count Unicode scalar values, so a name with accents lines up with
// its plain-ASCII neighbours.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when
// the byte there does not start one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The text with each maximal invalid UTF-8 subsequence replaced by one
// U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// Decodes the scalar at bytes[i] and advances i past it; a malformed byte
// gives U+FFFD and advances by one.
char32_t next_utf8_scalar(std::string_view bytes, std::size_t& i);

// Number of lines of a text: pieces ended by LF, plus a non-empty tail.
std::size_t count_lines(std::string_view text);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values; each malformed byte counts as one.
std::size_t scalar_count(std::string_view text);

// Pads with blanks on the right (left-aligned column) up to width scalars.
// Text already as wide or wider is returned unchanged.
std::string pad_right(std::string_view text, std::size_t width);

// Pads with blanks on the left (right-aligned column) up to width scalars.
std::string pad_left(std::string_view text, std::size_t width);

// ASCII letters folded to lower case; every other byte kept as it is.
std::string ascii_lowercase(std::string_view text);

// Equal once ASCII letters are folded to lower case.
bool ascii_iequals(std::string_view a, std::string_view b);

// One or more decimal digits, optionally after a single "+", fitting 64 bits
// unsigned; anything else (blanks included) is none.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The text without ASCII white space (blank, tab, line breaks) at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// Cuts the text to at most width scalars, never inside a multi-byte sequence.
std::string truncate_scalars(std::string_view text, std::size_t width);

// At most max_bytes of the text, cut back to the last whole UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velmora
