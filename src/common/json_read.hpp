#pragma once
// Strict JSON reading of replies. One JSON value, whitespace around it
// allowed, nothing after it. Typed reading of an object is field by field,
// with the error texts users see in messages:
//   missing field `storageKey`
//   duplicate field `ok`
//   invalid type: string "yes", expected a boolean
//   invalid value: integer `-1`, expected u32
// Members with other names are skipped whatever their value. A text quoted
// from the input (a string value, the parser's excerpt) of a reply is
// outside text: the credentials it may hold are taken out, and a long one
// is cut (quoted_outside_text). One of the user's own files is quoted as it
// is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_parse.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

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

// A reply object read member by member.
class JsonObjectReader {
public:
    // Fails unless the text is one JSON object.
    static Result<JsonObjectReader> parse(std::string_view text);

    // Required members.
    Result<bool> get_bool(std::string_view name) const;
    Result<std::uint32_t> get_u32(std::string_view name) const;
    Result<std::uint64_t> get_u64(std::string_view name) const;
    Result<std::string> get_string(std::string_view name) const;

    // Optional members: absent and null both give nullopt.
    Result<std::optional<bool>> get_optional_bool(std::string_view name) const;
    Result<std::optional<std::string>> get_optional_string(std::string_view name) const;

    const Json& value() const { return value_; }

private:
    // Finds a member; fails when it occurs more than once.
    Result<const Json*> find(std::string_view name) const;

    Json value_;
    std::vector<std::string> keys_;  // top-level keys in document order, duplicates kept
};

// How serde-like messages name a value: `string "yes"`, `integer `-1``, ...
std::string describe_json_value(const Json& v, JsonSource source = JsonSource::Outside);

}  // namespace velmora
