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
// The invisible controls of bidirectional text and the characters that
// show nothing (see is_hidden_scalar) become `\u{NNNN}` (U+202E is
// `\u{202e}`). Printable text, Unicode included, stays as it is. Such text
// can then neither forge a line, nor steer the terminal, nor show itself
// reversed, nor pass for another name with a character that takes no room.
// Nothing is redacted here: a name shown is the name the service holds, and
// a service's message had its credentials taken out where it came in
// (redact_outside_text).
std::string visible_text(std::string_view text);

// The controls of bidirectional text: U+061C, U+200E, U+200F,
// U+202A..U+202E and U+2066..U+2069. They reorder what follows them on the
// screen, so a name could show other text than it holds.
bool is_bidi_control(char32_t cp);

// A bidi control, or a character that shows nothing and so hides text or
// makes two names look alike: U+00AD, U+115F, U+1160, U+200B..U+200D,
// U+2028, U+2029, U+2060..U+2064, U+3164, U+FEFF, U+FFA0 and the tag
// characters U+E0000..U+E007F. Every shown form of outside text (the one
// above, the final error report) escapes these.
bool is_hidden_scalar(char32_t cp);

// The longest start of a visible_text result that holds at most `width`
// scalars, or at most `max_bytes` bytes, and ends neither inside a
// multi-byte character nor inside one of the escapes above: a column cut
// short never leaves half an escape such as a lone backslash. A backslash
// that came in as text and happens to read like an escape is kept whole
// the same way.
std::string_view visible_prefix_scalars(std::string_view shown, std::size_t width);
std::string_view visible_prefix_bytes(std::string_view shown, std::size_t max_bytes);

}  // namespace velmora
