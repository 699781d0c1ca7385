#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace velmora {
namespace {

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf" /* overlong */, "\xed\xa0\x80" /* surrogate */,
                                 "\xf4\x90\x80\x80" /* above U+10FFFF */, "ok\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
    }
}

TEST(Text, WidthsCountScalarValues) {
    EXPECT_EQ(scalar_count("h\xc3\xa9llo"), 5u);
    EXPECT_EQ(scalar_count("\xf0\x9f\x98\x80"), 1u);
    EXPECT_EQ(scalar_count("a\xff" "b"), 3u);  // a stray byte counts as one

    EXPECT_EQ(pad_right("h\xc3\xa9", 4), "h\xc3\xa9  ");
    EXPECT_EQ(pad_left("h\xc3\xa9", 4), "  h\xc3\xa9");
    EXPECT_EQ(pad_right("wide", 2), "wide");  // never cut by padding
    EXPECT_EQ(pad_left("", 3), "   ");
}

TEST(Text, TruncateNeverSplitsASequence) {
    EXPECT_EQ(truncate_scalars("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(truncate_scalars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
    EXPECT_EQ(truncate_scalars("abc", 10), "abc");
    EXPECT_EQ(truncate_scalars("abc", 0), "");
}

TEST(Text, LossyConversionReplacesEachInvalidSubpartOnce) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},           // cut-off 3-byte sequence: one
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},               // cut-off at the end: one
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, DecimalU64TakesOnePlusAndStopsAtOverflow) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    };
    for (const Case& c : std::vector<Case>{
             {"0", 0},
             {"+42", 42},
             {"007", 7},
             {"18446744073709551615", UINT64_MAX},
             {"18446744073709551616", std::nullopt},
             {"", std::nullopt},
             {"+", std::nullopt},
             {"++1", std::nullopt},
             {"-1", std::nullopt},
             {" 1", std::nullopt},
             {"1\t", std::nullopt},
         }) {
        EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
    }
}

TEST(Text, AsciiFoldLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lowercase("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    EXPECT_TRUE(ascii_iequals("Authorization", "aUTHORIZATION"));
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
    EXPECT_FALSE(ascii_iequals("cookie", "cookies"));
}

}  // namespace
}  // namespace velmora
