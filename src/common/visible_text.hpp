#pragma once
// Text from outside (a W&B name, a state from the read API, a message of a
// service) made safe to print on a terminal or in a log line.

#include <string>
#include <string_view>

namespace velmora {

// Line feed, carriage return and tab become `\n`, `\r` and `\t`; every other
// C0 or C1 control character and DEL becomes `\xNN` (ESC is `\x1b`); each
// byte that is not part of well-formed UTF-8 becomes `\xNN` of that byte.
// Printable text, Unicode included, stays as it is. Such text can then
// neither forge a line nor steer the terminal.
std::string visible_text(std::string_view text);

}  // namespace velmora
