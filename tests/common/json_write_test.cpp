#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/json_escape.hpp"
#include "json/json_read.hpp"
#include "json/json_write.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora {
namespace {

TEST(JsonFloat, ShortestRoundTripInTheSystemLayout) {
    struct Case { double v; const char* want; };
    const Case cases[] = {
        {1.0, "1.0"},        {0.1, "0.1"},          {-0.0, "-0.0"},
        {0.0, "0.0"},        {1e16, "1e16"},        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},               {123.456, "123.456"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},   {-2.5e20, "-2.5e20"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_float(c.v), c.want) << c.v;
}

TEST(JsonWriter, KeepsMemberOrderAndIndentsTwoSpaces) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array({1.0, "x\"y\n", nullptr, Json::object(), Json::array()});
    EXPECT_EQ(json_compact(j), R"({"z":1,"a":[1.0,"x\"y\n",null,{},[]]})");
    EXPECT_EQ(json_pretty(j),
              "{\n  \"z\": 1,\n  \"a\": [\n    1.0,\n    \"x\\\"y\\n\",\n    null,\n    {},\n    []\n  ]\n}");
}

TEST(JsonWriter, EscapesControlsAndReplacesInvalidUtf8) {
    std::string out;
    append_json_string(out, std::string("\x01\x1f\x7f/caf\xc3\xa9\xff", 10));
    EXPECT_EQ(out, "\"\\u0001\\u001f\\u007f/caf\xc3\xa9\xef\xbf\xbd\"");
}

// JSON shown on a terminal can neither steer it nor hide text: DEL, the C1
// controls and every character visible_text escapes (separators, bidi
// controls, characters that show nothing, the tag characters as a
// surrogate pair) are written as \uXXXX, and a reader gets back exactly the
// text that went in. Their printable neighbours stay raw UTF-8.
TEST(JsonWriter, EscapesC1SeparatorsAndBidiControlsReadingBackTheSameText) {
    struct Case {
        std::string in, escape;
    };
    const Case cases[] = {
        {"\x7f", "\\u007f"},
        {"\xc2\x80", "\\u0080"}, {"\xc2\x85", "\\u0085"}, {"\xc2\x9b", "\\u009b"},
        {"\xc2\x9d", "\\u009d"}, {"\xc2\x9f", "\\u009f"}, {"\xd8\x9c", "\\u061c"},
        {"\xe2\x80\x8e", "\\u200e"}, {"\xe2\x80\x8f", "\\u200f"}, {"\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\\u2029"}, {"\xe2\x80\xaa", "\\u202a"}, {"\xe2\x80\xae", "\\u202e"},
        {"\xe2\x81\xa6", "\\u2066"}, {"\xe2\x81\xa9", "\\u2069"}, {"\xc2\xad", "\\u00ad"},
        {"\xe1\x85\x9f", "\\u115f"}, {"\xe2\x80\x8b", "\\u200b"}, {"\xe2\x80\x8d", "\\u200d"},
        {"\xe2\x81\xa0", "\\u2060"}, {"\xe3\x85\xa4", "\\u3164"}, {"\xef\xbb\xbf", "\\ufeff"},
        {"\xef\xbe\xa0", "\\uffa0"}, {"\xf3\xa0\x80\x80", "\\udb40\\udc00"},
        {"\xf3\xa0\x81\xa1", "\\udb40\\udc61"}, {"\xf3\xa0\x81\xbf", "\\udb40\\udc7f"},
    };
    for (const auto& c : cases) {
        const std::string text = "run" + c.in + "name";
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, "\"run" + c.escape + "name\"");
        auto back = parse_json(out);
        ASSERT_TRUE(back.ok()) << out;
        EXPECT_EQ(back->get<std::string>(), text);
        EXPECT_FALSE(json_string_plain(text));
    }
    // An OSC 52 clipboard write in a value of a pretty document.
    Json doc = Json::object();
    doc["name"] = "\xc2\x9d" "52;c;ZWNobw==\xc2\x9c";
    EXPECT_EQ(json_pretty(doc), "{\n  \"name\": \"\\u009d52;c;ZWNobw==\\u009c\"\n}");
    for (const std::string kept : {"\xc2\xa0", "\xc2\xa9", "\xc2\xac", "\xd8\x9b", "\xe2\x80\xa7", "\xe2\x80\xaf",
                                   "\xe2\x81\xa5", "\xe2\x82\xac", "\xef\xbe\xa1", "\xf3\xa0\x84\x80",
                                   "\xf3\xa0\x82\x80", "\xf0\x9f\x98\x80"}) {
        std::string out;
        append_json_string(out, "a" + kept + "b");
        EXPECT_EQ(out, "\"a" + kept + "b\"");
    }
}

// Byte by byte, as the writer's contract reads: short escapes, other
// controls (DEL too) as \u00XX, the C1 controls and hidden characters as
// \uXXXX (a surrogate pair above the BMP), other well-formed UTF-8 as it
// stands, each other byte U+FFFD.
std::string reference_escape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* letter = nullptr;
        switch (c) {
            case '"': letter = "\\\""; break;
            case '\\': letter = "\\\\"; break;
            case '\b': letter = "\\b"; break;
            case '\f': letter = "\\f"; break;
            case '\n': letter = "\\n"; break;
            case '\r': letter = "\\r"; break;
            case '\t': letter = "\\t"; break;
        }
        if (letter) {
            out += letter;
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t len = utf8_sequence_length(text, i)) {
            std::size_t next = i;
            const char32_t cp = next_utf8_scalar(text, next);
            if ((cp >= 0x80 && cp < 0xa0) || is_hidden_scalar(cp)) {
                char u[16];
                if (cp > 0xffff)
                    std::snprintf(u, sizeof u, "\\u%04x\\u%04x", 0xd800 + ((static_cast<unsigned>(cp) - 0x10000) >> 10),
                                  0xdc00 + ((static_cast<unsigned>(cp) - 0x10000) & 0x3ff));
                else
                    std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(cp));
                out += u;
            } else {
                out.append(text.substr(i, len));
            }
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// The escaper fills a local buffer and flushes it as it goes: every kind of
// escape, alone or in a run, lands at every offset around the buffer's end
// (the first and the second time it fills), followed by plain tails that
// take both its eight-byte and its byte-wise paths.
TEST(JsonWriter, EscapesEveryKindAtEveryOffsetAroundTheBufferEnd) {
    const std::string escapes[] = {
        "\n", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",  // 2, 3 and 4 bytes
        "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8",     // written as \uXXXX
        "\xf3\xa0\x81\xa1",                                // written as a surrogate pair
        "\xff", "\xe2\x82", "\xf0\x9f\x98",                 // invalid, cut short
    };
    for (const std::size_t around : {std::size_t(4096), std::size_t(8192)}) {
        for (std::size_t lead = around - 16; lead <= around + 8; ++lead) {
            for (const auto& e : escapes) {
                for (const int repeat : {1, 3}) {
                    for (const std::size_t tail : {0, 1, 7, 9}) {
                        std::string rest;
                        for (int r = 0; r < repeat; ++r) rest += e;
                        rest.append(tail, 'b');
                        const std::string plain(lead, 'a');
                        std::string got = "x";
                        append_json_string_contents(got, plain + rest);
                        ASSERT_EQ(got, "x" + plain + reference_escape(rest))
                            << lead << " plain bytes, then " << repeat << " x escape of "
                            << e.size() << " bytes, then " << tail;
                    }
                }
            }
        }
    }
}

// A value nested `levels` deep, each level an object with a member beside
// the deep one: its pretty form grows with the square of the depth. The
// deep member goes in last: an ordered object copies its members as it grows.
Json nested_members(int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) {
        Json level = Json::object();
        level["z"] = Json::array({i, "t\u0001"});
        level["k"] = std::move(v);
        v = std::move(level);
    }
    return v;
}

// What write_json_chunks hands on: every piece, and their sizes.
struct Chunks {
    std::string text;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    Status take(std::string_view piece) {
        text.append(piece);
        ++pieces;
        largest = std::max(largest, piece.size());
        return ok_status();
    }
};

TEST(JsonChunks, SameBytesAsTheWholeTextInPiecesOfAChunk) {
    std::string long_text(3 * kJsonChunkBytes, 'a');
    for (std::size_t i = 0; i < long_text.size(); i += 7) long_text[i] = '\x01';  // six bytes escaped
    long_text += "\xe2\x80\xae\xff";
    Json wide = Json::array();
    for (int i = 0; i < 40000; ++i) wide.push_back(Json::object({{"i", i}, {"f", i / 8.0}}));
    const Json shapes[] = {
        Json(), Json::object(), Json::array(), Json(1.5), Json("x"),
        nested_members(2040), Json::array({nested_members(300), nested_members(3)}),
        Json::object({{"text", long_text}, {long_text, long_text}}), wide,
    };
    for (const Json& v : shapes) {
        for (int indent : {0, 2}) {
            Chunks chunks;
            ASSERT_TRUE(write_json_chunks(v, indent, [&](std::string_view p) { return chunks.take(p); }).ok());
            const std::string whole = indent == 0 ? json_compact(v) : json_pretty(v);
            ASSERT_EQ(chunks.text.size(), whole.size());
            EXPECT_TRUE(chunks.text == whole) << "indent " << indent;
            // Held: a chunk, and at most one string buffer or one line's
            // indentation past it.
            EXPECT_LE(chunks.largest, kJsonChunkBytes + 2 * 4096 + 16);
        }
    }
}

TEST(JsonChunks, TheFirstFailedHandOverEndsTheWriting) {
    const Json deep = nested_members(2000);  // about 8 MB pretty
    std::size_t calls = 0;
    Status s = write_json_chunks(deep, 2, [&](std::string_view) {
        return ++calls == 3 ? Status(Error::msg("closed")) : ok_status();
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "closed");
    EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace velmora
