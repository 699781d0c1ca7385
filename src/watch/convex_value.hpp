#pragma once
// The Convex value encoding as JSON: plain JSON for strings, booleans, null,
// arrays and objects; every number a 64-bit float; and tagged objects for
// what JSON cannot hold: {"$integer": b64}, {"$float": b64}, {"$bytes": b64},
// the base64 texts holding 8 little-endian bytes for the numbers.

#include <cstdint>
#include <optional>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// The value of an {"$integer": ...} object; none for any other value or a
// payload that is not 8 bytes of base64.
std::optional<std::int64_t> convex_integer(JsonNode value);
// {"$integer": ...} for a 64-bit integer.
Json convex_integer_json(std::int64_t v);

// A JSON argument as a Convex value: strings, booleans and null unchanged,
// numbers as floats; a non-finite float or a key starting with "$" cannot
// be sent and fails.
Result<Json> json_to_convex(const Json& value);

}  // namespace velmora
