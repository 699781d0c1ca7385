/*
 * Checks that cutting UTF-8 text to 11 bytes drops a two-byte character whole when only its first
 * byte would fit.
 */
#include "config/environment.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(EnvironmentTest, PrefixCutsOnCharacterBoundary) {
    EXPECT_EQ(utf8_prefix("short", 11), "short");
    EXPECT_EQ(utf8_prefix("abcdefghijklmnop", 11), "abcdefghijk");
    EXPECT_EQ(utf8_prefix("abcdefghij\xC3\xA9xyz", 11), "abcdefghij");
    EXPECT_EQ(utf8_prefix("abcdefghi\xC3\xA9xyz", 11), "abcdefghi\xC3\xA9");
}

}  // namespace
}  // namespace velmora
