/*
 * Holds the pull reader JsonPull to what parse_capped_json accepts, with the text cut into pieces
 * so that tokens fall across hand-overs. A caller loops on next() until End or a refusal (Invalid,
 * TooDeep, TooLong), and reads text(), cut(), start(), end() and depth() after an event. A
 * string's text is there only if keep_next_string() was called before the next() that reaches it.
 * pull() wraps that loop for the comparisons, while the later tests drive a reader by hand to
 * check offsets, depth and the limits given to its constructor.
 */
#include "json/json_pull.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"

namespace velmora {
namespace {

// Whether the shared reader of the library takes the text.
bool library_takes(const std::string& text) {
    try {
        (void)parse_capped_json(text);
        return true;
    } catch (const std::exception&) {
        // Syntax errors, numbers out of range and too deep nesting all count as a refusal; the
        // kind does not matter here.
        return false;
    }
}

// The pull reader over the text in pieces of `piece` bytes: whether it took
// it, and the strings it kept (each whole), in order.
struct Pulled {
    bool took = false;
    std::vector<std::string> strings;
};

// The text handed over `piece` bytes at a time.
std::function<std::string_view()> pieces_of(const std::string& text, std::size_t piece) {
    // The returned function holds a reference to the text, so the text must outlive it and any
    // reader using it. Its own position moves on with each call: 7 bytes in pieces of 3 come as 3,
    // 3, 1, then empty views, which tell the reader that the text has ended.
    return [&text, piece, at = std::size_t(0)]() mutable {
        const std::string_view rest = std::string_view(text).substr(std::min(at, text.size()), piece);
        at += rest.size();
        return rest;
    };
}

Pulled pull(const std::string& text, std::size_t piece) {
    // The depth limit equals the library's cap, so both sides agree on deep texts. The number
    // limit is far above any number used with this helper.
    JsonPull reader(pieces_of(text, piece), 2048, 1 << 20);
    Pulled out;
    for (;;) {
        // A request covers one string, and the kind of the next event is not known beforehand, so
        // it is made again on every round.
        reader.keep_next_string(1 << 20);
        const JsonPull::Event e = reader.next();
        if (e == JsonPull::Event::End) {
            out.took = true;
            return out;
        }
        // took is still false here; strings read before the refusal stay in the result.
        if (e == JsonPull::Event::Invalid || e == JsonPull::Event::TooDeep || e == JsonPull::Event::TooLong) return out;
        if (e == JsonPull::Event::String || e == JsonPull::Event::Key) out.strings.push_back(reader.text());
    }
}

// The strings of the library's tree, keys and values, in document order.
void strings_of(const Json& v, std::vector<std::string>& out) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) strings_of(e, out);
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The key goes in before its value is walked, as the pull reader meets them:
            // {"a":[1,{"b":null}],"c":"d"} gives a, b, c, d.
            out.push_back(it.key());
            strings_of(it.value(), out);
        }
}

TEST(JsonPull, TakesExactlyWhatTheLibraryTakes) {
    const std::vector<std::string> texts = {
        "", " ", "1", "-0", "01", "-", "1.", "1.5", ".5", "1e5", "1E+5", "1e", "1e-", "-1.5e-7", "1x",
        "true", "tru", "truex", "false", "null", "nul", "[]", "[1,]", "[,1]", "[1 2]", "{}", "{\"a\":1}",
        "{\"a\"1}", "{\"a\":}", "{\"a\":1,}", "{1:1}", "{\"a\":1}}", "[1]]", "[[[]]]", "\"\"", "\"a",
        "\"\\u0041\\n\\t\\\\\\/\\\"\"", "\"\\x\"", "\"\\u00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"",
        "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u0000\"", std::string("\"a\0b\"", 5), "\"\x01\"", "\"\x7f\"",
        "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xe0\x80\x80\"", "\"\xe0\xa0\x80\"", "\"\xed\xa0\x80\"",
        "\"\xf0\x90\x80\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\xef\xbb\xbf[1]", "\xef\xbb[1]",
        "\xef", " \xef\xbb\xbf[1]", "[1] x", "[1]\n\t\r ", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "1 1",
        // A NUL byte, which the library alone would take for the end.
        std::string("\0", 1), std::string("[1]\0", 4), std::string("{}\0x", 4), std::string("7\0", 2),
        std::string("[1,\0]", 5), std::string("{\"a\"\0:1}", 8), std::string("tr\0ue", 5),
    };
    for (const std::string& text : texts) {
        const bool takes = library_takes(text);
        // Single bytes split every escape, literal, byte order mark and multi-byte character. The
        // last size gives the whole text in one piece and is above zero even for the empty text.
        for (std::size_t piece : {std::size_t(1), std::size_t(3), text.size() + 1}) {
            const Pulled p = pull(text, piece);
            EXPECT_EQ(p.took, takes) << text << " in pieces of " << piece;
            // A disagreement was already reported above; strings are compared only when both sides
            // read the text to its end.
            if (takes && p.took) {
                std::vector<std::string> expected;
                strings_of(Json::parse(text), expected);
                // A repeated key is one string in the tree: none here.
                EXPECT_EQ(p.strings, expected) << text;
            }
        }
    }
}

// A NUL byte outside a string is refused where it stands, read whole or
// byte by byte.
// Arrays and objects mixed as deep as a reply may nest them: each closes
// with its own bracket, and a bracket of the other kind is refused, at every
// depth (those near a multiple of 64 included).
TEST(JsonPull, ClosesEachArrayAndObjectWithItsOwnBracketAtAnyDepth) {
    // Levels count from 0. Level 63 is an object and 64 an array, likewise 127 and 128, so the
    // kind changes right at those boundaries.
    auto object_at = [](std::size_t level) { return level % 3 == 0 || level % 64 == 63; };
    // Closes the level wrong_at as the other kind; passing depth itself spoils nothing, since
    // levels end at depth - 1. The item after the deep value makes the reader recall the enclosing
    // kind before the bracket: nested(2, 2) is {"k":[1,2],"z":2}.
    auto nested = [&](std::size_t depth, std::size_t wrong_at) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += object_at(i) ? "{\"k\":" : "[";
        text += "1";
        for (std::size_t i = depth; i-- > 0;) {
            // Comparing two bools with != flips the kind at wrong_at alone: nested(2, 1) closes
            // its inner array as an object, giving {"k":[1,"z":2},"z":2}.
            const bool object = object_at(i) != (i == wrong_at);
            text += object ? ",\"z\":2}" : ",2]";
        }
        return text;
    };
    for (std::size_t depth : {1, 63, 64, 65, 127, 128, 129, 200, 2048}) {
        const std::string text = nested(depth, depth);
        ASSERT_TRUE(library_takes(text)) << depth;
        for (std::size_t piece : {std::size_t(1), std::size_t(7), text.size()}) {
            EXPECT_TRUE(pull(text, piece).took) << depth << " in pieces of " << piece;
        }
        for (std::size_t wrong : {std::size_t(0), depth / 2, depth - 1, std::size_t(63), std::size_t(64)}) {
            // The fixed levels 63 and 64 do not exist in shallower texts, where they would spoil
            // nothing: depth 64 keeps 63 and skips 64.
            if (wrong >= depth) continue;
            const std::string bad = nested(depth, wrong);
            // Confirms that the text really is malformed before the pull reader is judged by it.
            ASSERT_FALSE(library_takes(bad)) << depth << " wrong at " << wrong;
            EXPECT_FALSE(pull(bad, bad.size()).took) << depth << " wrong at " << wrong;
        }
    }
    const std::string deep = nested(130, 130);
    JsonPull reader(deep, 2048, 16);
    std::size_t deepest = 0;
    for (JsonPull::Event e; (e = reader.next()) != JsonPull::Event::End;) {
        ASSERT_NE(e, JsonPull::Event::Invalid);
        // Read after each event, so a container just opened is already counted: 130 at the
        // innermost, 0 once all are closed.
        deepest = std::max(deepest, reader.depth());
    }
    EXPECT_EQ(deepest, 130u);
    EXPECT_EQ(reader.depth(), 0u);
}

TEST(JsonPull, RefusesANulByteWhereItStands) {
    const std::string texts[] = {std::string("\0", 1), std::string("[1]\0", 4), std::string(" {}\n\0x", 6),
                                 std::string("[1,\0]", 5), std::string("{\"a\":7\0}", 8)};
    for (const std::string& text : texts) {
        for (std::size_t piece : {std::size_t(1), text.size()}) {
            JsonPull reader(pieces_of(text, piece), 16, 16);
            JsonPull::Event e;
            while ((e = reader.next()) != JsonPull::Event::Invalid) ASSERT_NE(e, JsonPull::Event::End) << text;
            // The offset counts from the start of the whole text, not of the current piece: for "
            // {}\n\0x" it is 4 even when bytes come singly.
            EXPECT_EQ(reader.start(), text.find('\0')) << text << " in pieces of " << piece;
        }
    }
}

TEST(JsonPull, KeepsAStringUpToItsCapAndPassesOverTheRest) {
    const std::string long_string = "\"" + std::string(1000, 'x') + "\\u00e9\"";
    const std::string text = "[" + long_string + ",\"ab\"," + long_string + "]";
    // The last argument bounds numbers, not strings: with a limit of 8, strings of over a thousand
    // bytes still pass.
    JsonPull reader(text, 16, 8);
    EXPECT_EQ(reader.next(), JsonPull::Event::BeginArray);
    reader.keep_next_string(10);
    EXPECT_EQ(reader.next(), JsonPull::Event::String);
    EXPECT_EQ(reader.text(), std::string(10, 'x'));
    EXPECT_TRUE(reader.cut());
    EXPECT_EQ(reader.start(), 1u);
    // Offsets count source bytes, whatever was kept: two quotes, 1000 letters and a six-byte
    // escape make 1008, so the end is 1009, just past the closing quote.
    EXPECT_EQ(reader.end(), 1u + long_string.size());
    reader.keep_next_string(10);
    EXPECT_EQ(reader.next(), JsonPull::Event::String);
    EXPECT_EQ(reader.text(), "ab");
    EXPECT_FALSE(reader.cut());
    EXPECT_EQ(reader.next(), JsonPull::Event::String);  // not kept
    EXPECT_EQ(reader.text(), "");
    EXPECT_EQ(reader.next(), JsonPull::Event::EndArray);
    EXPECT_EQ(reader.next(), JsonPull::Event::End);
}

TEST(JsonPull, RefusesDepthAndNumberLengthBeyondItsBounds) {
    {
        JsonPull reader("[[[]]]", 2, 8);
        EXPECT_EQ(reader.next(), JsonPull::Event::BeginArray);
        EXPECT_EQ(reader.next(), JsonPull::Event::BeginArray);
        // The third bracket is refused as it opens; a depth equal to the limit is still allowed.
        EXPECT_EQ(reader.next(), JsonPull::Event::TooDeep);
    }
    {
        JsonPull reader("[12345678,123456789]", 2, 8);
        EXPECT_EQ(reader.next(), JsonPull::Event::BeginArray);
        EXPECT_EQ(reader.next(), JsonPull::Event::Number);
        // Eight digits just fit a limit of 8; the nine that follow do not.
        EXPECT_EQ(reader.text(), "12345678");
        EXPECT_EQ(reader.next(), JsonPull::Event::TooLong);
    }
    {
        // Too long is said before what follows is judged.
        JsonPull reader("123456789e", 2, 8);
        EXPECT_EQ(reader.next(), JsonPull::Event::TooLong);
    }
}

}  // namespace
}  // namespace velmora
