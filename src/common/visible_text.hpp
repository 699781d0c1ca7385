#pragma once
// Text from outside (a W&B name, a state from the read API, a message of a
// service) made safe to print on a terminal or in a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Line feed, carriage return and tab become `\n`, `\r` and `\t`; every other
// C0 or C1 control character and DEL becomes `\xNN` (ESC is `\x1b`); each
// byte that is not part of well-formed UTF-8 becomes `\xNN` of that byte.
// The invisible controls of bidirectional text (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) become `\u{NNNN}` (U+202E is `\u{202e}`).
// Printable text, Unicode included, stays as it is. Such text can then
// neither forge a line, nor steer the terminal, nor show itself reversed.
std::string visible_text(std::string_view text);

// The longest start of a visible_text result that holds at most `width`
// scalars, or at most `max_bytes` bytes, and ends neither inside a
// multi-byte character nor inside one of the escapes above: a column cut
// short never leaves half an escape such as a lone backslash. A backslash
// that came in as text and happens to read like an escape is kept whole
// the same way.
std::string_view visible_prefix_scalars(std::string_view shown, std::size_t width);
std::string_view visible_prefix_bytes(std::string_view shown, std::size_t max_bytes);

}  // namespace velmora
