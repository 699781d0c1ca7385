#pragma once
// Strict JSON reading into the library's tree: one JSON value, whitespace
// around it allowed, nothing after it. A reply is read in place instead
// (json/json_view.hpp), at a few bytes a value where the tree costs tens.
// A text quoted from the input (a string value, the parser's excerpt) of a
// reply is outside text: the credentials it may hold are taken out, and a
// long one is cut (quoted_outside_text). One of the user's own files is
// quoted as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// Whose JSON text is read, for the errors that quote it: text from outside
// (a reply, a service's record), or the user's own (a file of theirs, a
// text velmora built from their data), quoted as it is.
enum class JsonSource { Outside, Own };

// What a failed parse says, without nlohmann's bracketed prefix. It quotes
// what it last read: text from outside is bounded and its credentials taken
// out.
std::string json_parse_error_text(const nlohmann::json::parse_error& e, JsonSource source = JsonSource::Outside);

// Parses exactly one JSON value (duplicate members: the last one wins),
// nested at most kMaxJsonNesting levels.
Result<Json> parse_json(std::string_view text, JsonSource source = JsonSource::Outside);

// Why parse_json would refuse a text, in its words, found without building
// anything; none when it would take it. For a reader that holds the text
// its own way (in place, in a file) and must word a refusal as parse_json
// does.
std::optional<std::string> json_refusal(const JsonPieces& pieces, JsonSource source = JsonSource::Outside);

// How a refusal of a value names what it found: `string "yes"`, `integer `-1``, ...
std::string describe_json_value(const Json& v, JsonSource source = JsonSource::Outside);

}  // namespace velmora
