#pragma once
// The parse under every reader of JSON from outside the process: nlohmann's
// own parse (same value, same exceptions, the same events for a reader that
// watches them), bounded in depth. The parse itself keeps its place on the
// heap, but a copy, a comparison or a write of what it built recurses once
// per level: a reply nested a hundred thousand levels deep, a few hundred
// kilobytes of brackets, would otherwise end the process on its stack.

#include <functional>
#include <stdexcept>
#include <string_view>

#include "json/json_write.hpp"

namespace velmora {

// How deep JSON from outside the process may nest. Above the 1024 levels the
// SDK may send, so that whatever velmora stored from it reads back; below
// what a recursive reader, renderer or copy can take on a thread's stack.
inline constexpr int kMaxJsonNesting = 2048;

// The parse stopped at an array or object opening deeper than
// kMaxJsonNesting: "JSON nested deeper than 2048 levels".
class JsonNestedTooDeep : public std::runtime_error {
public:
    JsonNestedTooDeep();
};

// What a reader watches of a parse besides the value, as nlohmann's parse
// callback sees it: `depth` counts the arrays and objects open around the
// event (a top-level object opens and closes at 0, its keys are at 1);
// `parsed` is the key of a key event, the scalar of a value event, the
// finished array or object of an end event, null at a start.
using JsonParseEvents = std::function<void(int depth, Json::parse_event_t event, const Json& parsed)>;

// Exactly one JSON value, white space around it allowed. Throws as
// Json::parse does (nlohmann's parse_error, out_of_range), and
// JsonNestedTooDeep before anything deeper than the cap is built.
//
// nlohmann's reader takes a NUL byte outside a string for the end of its
// input, so that "{}" followed by a NUL and anything else would pass. Here
// a NUL byte is a syntax error at its place wherever it stands, worded as
// the library words another control character there, naming U+0000
// ("invalid literal; last read: '<U+0000>'"; in a string, the library's
// own "control character U+0000 (NUL) must be escaped").
Json parse_capped_json(std::string_view text, const JsonParseEvents& events = {});

// The next piece of a text; empty at its end. A piece stays valid until the
// next call (JsonPull::Fill).
using JsonPieces = std::function<std::string_view()>;

// Throws exactly as parse_capped_json would on the same text, and returns
// where it would return, building nothing: for a reader that read the text
// its own way and refused it, and wants the library's words for why.
void check_capped_json(const JsonPieces& pieces);

}  // namespace velmora
