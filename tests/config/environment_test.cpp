#include "config/environment.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(EnvironmentTest, LossyConversionReplacesEachInvalidSubpartOnce) {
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

TEST(EnvironmentTest, PrefixCutsOnCharacterBoundary) {
    EXPECT_EQ(utf8_prefix("short", 11), "short");
    EXPECT_EQ(utf8_prefix("abcdefghijklmnop", 11), "abcdefghijk");
    EXPECT_EQ(utf8_prefix("abcdefghij\xC3\xA9xyz", 11), "abcdefghij");
    EXPECT_EQ(utf8_prefix("abcdefghi\xC3\xA9xyz", 11), "abcdefghi\xC3\xA9");
}

}  // namespace
}  // namespace velmora
