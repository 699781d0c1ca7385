/*
 * Drives FrameBuffer the way a socket reader would: bytes go in through prepare and commit in
 * arbitrary pieces, and whole payloads come out through next_payload, or decoded through
 * next_socket_frame. The tests cover split frames, several frames in one read, the size limit and
 * the buffer's memory. Bytes left over from one call stay buffered for the next, so the order of
 * feeds matters.
 */
#include "socket/frame_buffer.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "socket/msgpack_builder.hpp"

namespace velmora {
namespace {

using testing::frame;
using testing::Pack;

void feed(FrameBuffer& b, std::string_view bytes) {
    auto room = b.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    b.commit(bytes.size());
}

std::string metrics_payload(std::uint64_t step) {
    return Pack().map(4).str("type").str("m").str("s").u(step).str("t").f64(1.5).str("v").array(1).f64(0.5).bytes();
}

TEST(FrameBuffer, PartialPrefixAndPartialPayloadWait) {
    FrameBuffer b;
    // The explicit length keeps the NUL bytes, which a plain literal would end at.
    feed(b, std::string("\0\0\0", 3));
    EXPECT_FALSE(b.next_payload());
    EXPECT_EQ(b.buffered(), 3u);
    // The fourth prefix byte makes the length 10; with nine payload bytes, 4 + 9 = 13 are buffered
    // and one is lacking.
    feed(b, std::string("\x0a", 1) + std::string(9, 'x'));
    EXPECT_FALSE(b.next_payload());
    EXPECT_EQ(b.buffered(), 13u);
    feed(b, "y");
    auto p = b.next_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, std::string(9, 'x') + "y");
}

TEST(FrameBuffer, SeveralFramesInOneReadThenHalfFrame) {
    FrameBuffer b;
    std::string third = frame(metrics_payload(3));
    // Seven bytes of the third frame are its 4-byte prefix and 3 payload bytes.
    feed(b, frame(metrics_payload(1)) + frame(metrics_payload(2)) + third.substr(0, 7));
    std::vector<std::uint64_t> steps;
    for (;;) {
        auto f = next_socket_frame(b);
        if (std::holds_alternative<std::monostate>(f)) break;
        steps.push_back(std::get<MetricsMessage>(std::get<SdkFrame>(f).message).s);
    }
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(b.buffered(), 7u);
    feed(b, third.substr(7));
    auto f = next_socket_frame(b);
    ASSERT_TRUE(std::holds_alternative<SdkFrame>(f));
    EXPECT_EQ(std::get<SdkFrame>(f).payload, metrics_payload(3));
}

TEST(FrameBuffer, ZeroLengthFrameIsAnErrorAndTheNextFrameDecodes) {
    FrameBuffer b;
    // The empty payload fails to decode but is still consumed, so the stream stays aligned on the
    // next prefix.
    feed(b, frame("") + frame(metrics_payload(9)));
    auto first = next_socket_frame(b);
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first).rfind("msgpack decode: ", 0), 0u);
    EXPECT_TRUE(std::holds_alternative<SdkFrame>(next_socket_frame(b)));
}

TEST(FrameBuffer, MaxFrameSizeIsAcceptedOneMoreIsCorrupt) {
    FrameBuffer b;
    std::string header("\x01\x00\x00\x00", 4);  // exactly 16 MiB
    feed(b, header);
    std::string chunk(kSocketReadChunk, 'z');
    // The chunk size has to divide MAX_FRAME_SIZE, or surplus bytes would be taken for the next
    // header.
    for (std::size_t got = 0; got < MAX_FRAME_SIZE; got += chunk.size()) {
        EXPECT_FALSE(b.next_payload());
        feed(b, chunk);
    }
    auto p = b.next_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), MAX_FRAME_SIZE);
    EXPECT_FALSE(b.corrupt());

    // One byte over the limit. Corruption is final: what is buffered is dropped, and so is the
    // valid frame fed afterwards.
    feed(b, std::string("\x01\x00\x00\x01", 4) + "abc");
    EXPECT_FALSE(b.next_payload());
    EXPECT_TRUE(b.corrupt());
    EXPECT_EQ(b.buffered(), 0u);
    feed(b, frame(metrics_payload(1)));
    EXPECT_FALSE(b.next_payload());
    EXPECT_EQ(b.buffered(), 0u);
}

TEST(FrameBuffer, MemoryReturnsAfterAHugeFrame) {
    FrameBuffer b;
    feed(b, frame(std::string(8u << 20, 'q')));
    ASSERT_TRUE(b.next_payload());
    b.prepare();
    EXPECT_EQ(b.capacity(), kSocketReadChunk);
}

}  // namespace
}  // namespace velmora
