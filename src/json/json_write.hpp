#pragma once
// The JSON writer of the program. nlohmann's own dump writes floats as
// "1e+16" and fails on invalid UTF-8; the system's layout wants the shortest
// round-trip digits ("1.0", "0.1", "1e16", "1.5e-7"), non-finite numbers as
// null, and never a throw. Every JSON text we emit goes through here.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "basics/result.hpp"
#include "json/json_out.hpp"

namespace velmora {

using Json = nlohmann::ordered_json;

// Shortest digits that read back to the same double, in the layout above:
// plain decimal notation while the decimal exponent is within (-5, 16],
// scientific ("1e16", "1.5e-7", "-2.5e20") outside it; integral values keep
// a ".0". Non-finite values give "null".
std::string format_json_float(double v);

// Compact JSON (NDJSON lines, request bodies).
std::string json_compact(const Json& value);
std::string json_compact(const nlohmann::json& value);

// Pretty JSON with a two-space indent and no trailing newline.
std::string json_pretty(const Json& value);
std::string json_pretty(const nlohmann::json& value);

// The text json_compact (indent 0) or json_pretty (indent 2) makes, byte
// for byte, handed to `emit` in pieces of about kJsonChunkBytes as it is
// made and never held whole: the pretty form of a value nested deep grows
// with the square of its depth, far past the value itself. The first
// failed emit ends the writing and is the result.
Status write_json_chunks(const Json& value, int indent, const std::function<Status(std::string_view)>& emit);

// Appends `value` laid out as it stands at nesting `depth` of a document
// written with `indent` spaces per level (0: compact), without the newline
// and indentation before it; json_pretty(v) is append_json(out, v, 2, 0).
void append_json(std::string& out, const Json& value, int indent, int depth);

// Appends a JSON string literal: quote, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00XX), and so are the C1 controls
// U+0080..U+009F and every character is_hidden_scalar names (as \uXXXX, a
// surrogate pair for the tag characters), so that JSON shown on a terminal
// can neither steer it nor hide text; everything else as it stands; invalid
// UTF-8 becomes U+FFFD. A reader gets back the same text.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velmora
