#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "basics/error.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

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

TEST(Text, PrefixCutsOnCharacterBoundary) {
    EXPECT_EQ(utf8_prefix("short", 11), "short");
    EXPECT_EQ(utf8_prefix("abcdefghijklmnop", 11), "abcdefghijk");
    EXPECT_EQ(utf8_prefix("abcdefghij\xC3\xA9xyz", 11), "abcdefghij");
    EXPECT_EQ(utf8_prefix("abcdefghi\xC3\xA9xyz", 11), "abcdefghi\xC3\xA9");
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

// Outside text on a terminal or in a log: controls and malformed bytes are
// shown as escapes, printable text of any script stays as it is.
TEST(Text, VisibleTextShowsControlsAndKeepsPrintableText) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain name-1_x.y", "plain name-1_x.y"},
        {"", ""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        // C1 controls (U+0080..U+009F), CSI among them.
        {"\xc2\x9b" "31m\xc2\x85", "\\x9b31m\\x85"},
        // Printable Unicode, also right after C1's range.
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80 \xc2\xa0"},
        // Malformed UTF-8: each byte that starts no whole sequence.
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        // A backslash is printable and stays single.
        {"C:\\dir", "C:\\dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_text(c.in), c.want) << c.in;
}

// The controls that reorder text on the screen are shown as escapes, so a
// name cannot display reversed; the characters around them, and printable
// characters of the same blocks, pass unchanged.
TEST(Text, VisibleTextShowsEveryBidiControl) {
    struct Case {
        std::string in, escape;
    };
    const Case controls[] = {
        {"\xd8\x9c", "\\u{61c}"},      // arabic letter mark
        {"\xe2\x80\x8e", "\\u{200e}"}, // left-to-right mark
        {"\xe2\x80\x8f", "\\u{200f}"}, // right-to-left mark
        {"\xe2\x80\xaa", "\\u{202a}"}, // left-to-right embedding
        {"\xe2\x80\xab", "\\u{202b}"}, // right-to-left embedding
        {"\xe2\x80\xac", "\\u{202c}"}, // pop directional formatting
        {"\xe2\x80\xad", "\\u{202d}"}, // left-to-right override
        {"\xe2\x80\xae", "\\u{202e}"}, // right-to-left override
        {"\xe2\x81\xa6", "\\u{2066}"}, // left-to-right isolate
        {"\xe2\x81\xa7", "\\u{2067}"}, // right-to-left isolate
        {"\xe2\x81\xa8", "\\u{2068}"}, // first strong isolate
        {"\xe2\x81\xa9", "\\u{2069}"}, // pop directional isolate
    };
    const std::string around = "caf\xc3\xa9 \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xf0\x9f\x9a\x80";
    for (const auto& c : controls) {
        EXPECT_EQ(visible_text(c.in), c.escape);
        EXPECT_EQ(visible_text("run-" + c.in + around + c.in + "\n"),
                  "run-" + c.escape + around + c.escape + "\\n");
    }
    // Printable neighbours of the controls in their blocks stay: the Arabic
    // semicolon, a hyphen, a narrow no-break space and an ellipsis.
    for (const std::string kept : {"\xd8\x9b", "\xe2\x80\x90", "\xe2\x80\xaf", "\xe2\x80\xa6"})
        EXPECT_EQ(visible_text("a" + kept + "b"), "a" + kept + "b");
}

// Characters that take no room would let two names look alike, or hide a
// piece of one: each is shown as an escape, in visible_text and in the final
// error report alike, while printable neighbours in their blocks stay.
TEST(Text, VisibleTextShowsEveryInvisibleCharacter) {
    struct Case {
        std::string in, escape;
    };
    const Case hidden[] = {
        {"\xc2\xad", "\\u{ad}"},              // soft hyphen
        {"\xe1\x85\x9f", "\\u{115f}"},        // Hangul choseong filler
        {"\xe1\x85\xa0", "\\u{1160}"},        // Hangul jungseong filler
        {"\xe2\x80\x8b", "\\u{200b}"},        // zero-width space
        {"\xe2\x80\x8c", "\\u{200c}"},        // zero-width non-joiner
        {"\xe2\x80\x8d", "\\u{200d}"},        // zero-width joiner
        {"\xe2\x80\xa8", "\\u{2028}"},        // line separator
        {"\xe2\x80\xa9", "\\u{2029}"},        // paragraph separator
        {"\xe2\x81\xa0", "\\u{2060}"},        // word joiner
        {"\xe2\x81\xa4", "\\u{2064}"},        // invisible plus
        {"\xe3\x85\xa4", "\\u{3164}"},        // Hangul filler
        {"\xef\xbb\xbf", "\\u{feff}"},        // byte order mark
        {"\xef\xbe\xa0", "\\u{ffa0}"},        // halfwidth Hangul filler
        {"\xf3\xa0\x80\x80", "\\u{e0000}"},  // first tag character
        {"\xf3\xa0\x81\xa1", "\\u{e0061}"},  // tag latin small letter a
        {"\xf3\xa0\x81\xbf", "\\u{e007f}"},  // cancel tag
    };
    for (const auto& c : hidden) {
        EXPECT_EQ(visible_text("ad" + c.in + "min\n"), "ad" + c.escape + "min\\n");
        const std::string reported = Error::msg("ad" + c.in + "min").debug();
        EXPECT_EQ(reported, "\"ad" + c.escape + "min\"");
    }
    // The not sign, macron, a Hangul vowel, a hyphenation point, a Hangul
    // letter, a halfwidth Hangul letter and a variation selector stay.
    for (const std::string kept : {"\xc2\xac", "\xc2\xaf", "\xe1\x85\xa1", "\xe2\x80\xa7", "\xe3\x85\xa3",
                                   "\xef\xbe\xa1", "\xf3\xa0\x84\x80"})
        EXPECT_EQ(visible_text("a" + kept + "b"), "a" + kept + "b");
}

// A shown text cut for a column ends on a whole escape or character, never
// on a lone backslash or half of "\x1b".
TEST(Text, VisiblePrefixNeverEndsInsideAnEscape) {
    struct Case {
        std::string raw;
        std::size_t limit;
        std::string by_scalars, by_bytes;
    };
    const Case cases[] = {
        // "x\x1b[2J": the escape spans scalars 2..5.
        {"x\x1b[2J", 1, "x", "x"},
        {"x\x1b[2J", 2, "x", "x"},
        {"x\x1b[2J", 3, "x", "x"},
        {"x\x1b[2J", 4, "x", "x"},
        {"x\x1b[2J", 5, "x\\x1b", "x\\x1b"},
        {"x\x1b[2J", 6, "x\\x1b[", "x\\x1b["},
        {"a\nb", 2, "a", "a"},
        {"a\nb", 3, "a\\n", "a\\n"},
        {"a\tb", 2, "a", "a"},
        {"a\rb", 2, "a", "a"},
        {"x\xc2\x9b", 3, "x", "x"},        // C1 control
        {"x\xff", 2, "x", "x"},            // malformed byte
        {"x\xe2\x80\xae" "abc", 1, "x", "x"},  // U+202E: "\u{202e}" is 8 long
        {"x\xe2\x80\xae" "abc", 8, "x", "x"},
        {"x\xe2\x80\xae" "abc", 9, "x\\u{202e}", "x\\u{202e}"},
        {"x\xe2\x80\xae" "abc", 10, "x\\u{202e}a", "x\\u{202e}a"},
        {"x\xd8\x9c", 8, "x\\u{61c}", "x\\u{61c}"},
        {"x\xd8\x9c", 7, "x", "x"},
        // Characters: a scalar each, their bytes kept together.
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x9a\x80z", 1, "\xf0\x9f\x9a\x80", ""},
        {"\xf0\x9f\x9a\x80z", 4, "\xf0\x9f\x9a\x80z", "\xf0\x9f\x9a\x80"},
        {"plain", 0, "", ""},
        {"plain", 9, "plain", "plain"},
    };
    for (const auto& c : cases) {
        const std::string shown = visible_text(c.raw);
        EXPECT_EQ(visible_prefix_scalars(shown, c.limit), c.by_scalars) << shown << " " << c.limit;
        EXPECT_EQ(visible_prefix_bytes(shown, c.limit), c.by_bytes) << shown << " " << c.limit;
    }
    // A backslash that came in as text is kept as it is where it is no escape.
    EXPECT_EQ(visible_prefix_scalars("C:\\dir", 3), "C:\\");
    EXPECT_EQ(visible_prefix_bytes("a\\", 2), "a\\");
}

}  // namespace
}  // namespace velmora
