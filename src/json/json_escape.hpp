#pragma once
// Pieces of the JSON string writer (json/json_write) for texts written in
// parts, such as a request body assembled straight from its rows.

#include <string>
#include <string_view>

namespace velmora {

// The escaped bytes of a JSON string without the enclosing quotes: exactly
// what append_json_string writes between them.
void append_json_string_contents(std::string& out, std::string_view text);

// True when append_json_string_contents would copy `text` unchanged: no
// control byte (DEL included), quote, backslash or byte at or above 0x80.
bool json_string_plain(std::string_view text);

}  // namespace velmora
