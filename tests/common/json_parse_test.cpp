/*
 * Holds several JSON readers to one behaviour: parse_json, which returns its error,
 * parse_capped_json, which throws, JsonObjectReader, and json_refusal, which pulls its text in
 * pieces. The nesting test builds deep texts with nested(), sends those at the cap through the
 * writers and back, and expects one refusal text for anything deeper. The next test runs
 * nlohmann's own parse beside the capped one and compares values, exceptions and callback events.
 * The last one puts NUL bytes at many places and expects fixed words, with the text given whole or
 * in pieces.
 */
#include "json/json_parse.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "json/json_view.hpp"

namespace velmora {
namespace {

// `levels` arrays and objects one inside the other, in one of three shapes:
// arrays, objects, or objects with a member after the deep one (the member
// that makes ordered_json copy what came before it).
std::string nested(int levels, const std::string& shape) {
    std::string text;
    // Closers are noted on the way down and written in reverse, because "mixed" needs a different
    // one at each level: nested(2, "mixed") gives [{"k":1}]. The pointers are to string literals,
    // so they stay valid.
    std::vector<const char*> close;
    for (int i = 0; i < levels; ++i) {
        const bool array = shape == "arrays" || (shape == "mixed" && i % 2 == 0);
        text += array ? "[" : "{\"k\":";
        close.push_back(array ? "]" : shape == "members after" ? ",\"z\":2}" : "}");
    }
    text += "1";
    for (auto it = close.rbegin(); it != close.rend(); ++it) text += *it;
    return text;
}

TEST(JsonNesting, ReadsTheCapAndRefusesOneLevelMoreInEveryReader) {
    const std::string refused = "JSON nested deeper than 2048 levels";
    // The expected message spells the cap out as a number, so a changed constant stops the test
    // here instead of in every message comparison.
    ASSERT_EQ(kMaxJsonNesting, 2048);
    for (const std::string shape : {"arrays", "objects", "members after", "mixed"}) {
        SCOPED_TRACE(shape);
        // At the cap: read, and copied, compared and written back without
        // running out of stack.
        const std::string text = nested(kMaxJsonNesting, shape);
        auto read = parse_json(text);
        ASSERT_TRUE(read.ok()) << read.error().display();
        const Json copy = *read;
        EXPECT_TRUE(copy == *read);
        // nested() writes no spaces, and members keep their order, so the compact form must equal
        // the input byte for byte.
        EXPECT_EQ(json_compact(copy), text);
        EXPECT_EQ(json_compact(parse_capped_json(json_pretty(copy))), text);
        // Only "objects" and "members after" have an object outermost; "mixed" starts with an
        // array at level 0.
        if (copy.is_object()) {
            EXPECT_TRUE(JsonObjectReader::parse(text).ok());
        }

        // 2049 is the first depth refused. 100000 is far past it, where a reader that went down
        // the whole text before checking could exhaust the stack.
        for (int levels : {kMaxJsonNesting + 1, 100000}) {
            const std::string deep = nested(levels, shape);
            try {
                (void)parse_capped_json(deep);
                // Without this, a parse that returns normally would skip the catch and pass
                // unnoticed.
                ADD_FAILURE() << levels << " levels read";
            } catch (const JsonNestedTooDeep& e) {
                EXPECT_EQ(std::string(e.what()), refused);
            }
            auto failed = parse_json(deep);
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error().display(), refused);
            // Texts that start with an array go in here too: the depth refusal is expected
            // whatever the outermost value is.
            auto object = JsonObjectReader::parse(deep);
            ASSERT_FALSE(object.ok());
            EXPECT_EQ(object.error().display(), refused);
        }
    }
}

// The capped parse builds what nlohmann's parse builds, fails as it fails
// (same exception type and text), and shows a watcher the events its
// callback shows, at the same depths.
TEST(JsonNesting, BuildsAndFailsAsNlohmannsParse) {
    const char* texts[] = {
        R"( {"b": [1, -2, 3.5, "x", true, null, {}, []], "a": {"c": {"d": [[]]}}} )",
        R"({"k": 1, "j": 2, "k": [3]})",  // the last value, in the first place
        "18446744073709551615", "-9223372036854775808", "1e400", "\"\\ud83d\\ude00\"",
        "", "  ", "{", "[1,]", "{\"a\" 1}", "{} x", "[1] [2]", "nul", "\"\x01\"", "\"\xff\"", "01", "1e",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each outcome becomes one string, so a single comparison covers value against value,
        // error against error, and one against the other. The "value " prefix keeps a result apart
        // from an exception's text.
        std::string want, got;
        try {
            want = "value " + json_compact(Json::parse(text));
        } catch (const std::exception& e) {
            // typeid on the caught reference gives the exception's dynamic type, so an
            // out_of_range (as for 1e400) does not pass for a parse_error with similar text.
            want = std::string(typeid(e).name()) + " " + e.what();
        }
        try {
            got = "value " + json_compact(parse_capped_json(text));
        } catch (const std::exception& e) {
            got = std::string(typeid(e).name()) + " " + e.what();
        }
        EXPECT_EQ(got, want);
    }

    using Event = std::tuple<int, Json::parse_event_t, std::string>;
    const std::string text = R"({"a": [1, {"b": null}, []], "c": {"d": "e"}, "a": 2})";
    std::vector<Event> want, got;
    const Json built = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        // At a start event nothing has been built yet and nlohmann passes a discarded placeholder,
        // so only the depth and the kind of event are compared there.
        const bool start = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        want.emplace_back(depth, event, start ? "" : json_compact(parsed));
        // Returning false would make nlohmann drop the value, and the tree compared below would
        // differ.
        return true;
    });
    const Json capped = parse_capped_json(text, [&](int depth, Json::parse_event_t event, const Json& parsed) {
        const bool start = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // This watcher returns nothing and gets the value as const: it can look on but not filter.
        got.emplace_back(depth, event, start ? "" : json_compact(parsed));
    });
    EXPECT_EQ(got, want);
    // The watcher sees both values of "a", but the tree keeps one: {"a":2,"c":{"d":"e"}}.
    EXPECT_EQ(json_compact(capped), json_compact(built));
}

// A NUL byte is a syntax error where it stands, in every reader's words
// alike: the library's words for a control character there, naming U+0000.
TEST(JsonNul, IsASyntaxErrorAtItsPlace) {
    struct Case {
        std::string text;
        std::string words;
    };
    const Case cases[] = {
        {std::string("\0", 1),
         "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+0000>'"},
        {std::string("{}\0x", 4),
         "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: "
         "'{}<U+0000>'; expected end of input"},
        {std::string("[1]\n \0", 6),
         "parse error at line 2, column 2: syntax error while parsing value - invalid literal; last read: "
         "'1]<U+000A> <U+0000>'; expected end of input"},
        {std::string("7\0", 2),
         "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: "
         "'7<U+0000>'; expected end of input"},
        {std::string("[1,\0]", 5),
         "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
         "'1,<U+0000>'"},
        {std::string("{\"a\"\0:1}", 8),
         "parse error at line 1, column 5: syntax error while parsing object separator - invalid literal; last read: "
         "'\"a\"<U+0000>'; expected ':'"},
        {std::string("tr\0ue", 5),
         "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: "
         "'tr<U+0000>'"},
        {std::string("\"a\0b\"", 5),
         "parse error at line 1, column 3: syntax error while parsing value - invalid string: control character "
         "U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
        // The first failure counts: one before the NUL is the library's.
        {std::string("[1,]\0", 5),
         "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
         "literal"},
        {std::string("\"\x01\0\"", 4),
         "parse error at line 1, column 2: syntax error while parsing value - invalid string: control character "
         "U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        // The words must not depend on which source the text is said to come from.
        for (JsonSource source : {JsonSource::Outside, JsonSource::Own}) {
            auto tree = parse_json(c.text, source);
            ASSERT_FALSE(tree.ok());
            EXPECT_EQ(tree.error().display(), c.words);
        }
        try {
            (void)parse_capped_json(c.text);
            ADD_FAILURE() << "taken";
        } catch (const nlohmann::json::parse_error& e) {
            // 101 is nlohmann's id for an unexpected token, so a NUL is reported as the library
            // reports its own syntax errors.
            EXPECT_EQ(e.id, 101);
        }
        // One byte at a time, the place and the "last read" words must be carried across
        // hand-overs; the other size gives the whole text at once.
        for (std::size_t piece : {std::size_t(1), c.text.size()}) {
            std::size_t at = 0;
            const std::optional<std::string> words = json_refusal([&]() -> std::string_view {
                // After the last byte each call yields an empty view. The views point into c.text,
                // which outlives the reading.
                const std::string_view rest = std::string_view(c.text).substr(std::min(at, c.text.size()), piece);
                at += rest.size();
                return rest;
            });
            // Compared as optionals, so a text that was not refused fails the check instead of
            // dereferencing an empty result.
            EXPECT_EQ(words, std::optional<std::string>(c.words)) << "in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace velmora
