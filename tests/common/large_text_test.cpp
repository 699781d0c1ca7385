/*
 * Checks that reserving a large string and then growing it keeps the text and at least doubles the
 * capacity.
 */
#include "basics/huge_pages.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(LargeText, RoomGrowsAtLeastTwofoldAndKeepsTheText) {
    std::string text = "abc";
    reserve_large_text(text, 16 << 20);
    EXPECT_EQ(text, "abc");
    EXPECT_GE(text.capacity(), std::size_t(16) << 20);
    const std::size_t before = text.capacity();
    // Full to capacity, so the one byte asked for next forces growth.
    text.resize(before);
    make_room_in_large_text(text, 1);
    EXPECT_GE(text.capacity(), 2 * before);
    EXPECT_EQ(text.substr(0, 3), "abc");
}

}  // namespace
}  // namespace velmora
