#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/json_escape.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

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
    append_json_string(out, std::string("\x01\x1f/caf\xc3\xa9\xff", 9));
    EXPECT_EQ(out, "\"\\u0001\\u001f/caf\xc3\xa9\xef\xbf\xbd\"");
}

// Byte by byte, as the writer's contract reads: short escapes, other
// controls as \u00XX, well-formed UTF-8 as it stands, each other byte U+FFFD.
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
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t len = utf8_sequence_length(text, i)) {
            out.append(text.substr(i, len));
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

}  // namespace
}  // namespace velmora
