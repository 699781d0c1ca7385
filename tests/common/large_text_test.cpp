#include "common/large_text.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A text handed back comes out again empty but with its room; the pool keeps
// no more than it was told to.
TEST(LargeTextPool, HandsBackRoomUpToItsLimit) {
    LargeTextPool pool(1);
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());
    std::string a(1 << 20, 'a');
    std::string b(1 << 10, 'b');
    const char* kept = a.data();
    pool.give(std::move(a));
    pool.give(std::move(b));  // no room left: freed
    std::string again = pool.take();
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), std::size_t(1) << 20);
    EXPECT_EQ(again.data(), kept);
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

TEST(LargeText, RoomGrowsAtLeastTwofoldAndKeepsTheText) {
    std::string text = "abc";
    reserve_large_text(text, 16 << 20);
    EXPECT_EQ(text, "abc");
    EXPECT_GE(text.capacity(), std::size_t(16) << 20);
    const std::size_t before = text.capacity();
    text.resize(before);
    make_room_in_large_text(text, 1);
    EXPECT_GE(text.capacity(), 2 * before);
    EXPECT_EQ(text.substr(0, 3), "abc");
}

}  // namespace
}  // namespace velmora
