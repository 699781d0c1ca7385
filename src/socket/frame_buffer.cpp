/*
 * Cuts a byte stream into frames, each a 4-byte big-endian length followed by its payload, and
 * decodes the payloads into messages. A reader calls prepare(), fills part of the room, commits
 * the byte count, then takes frames until none is left. Both forms of next_socket_frame go through
 * next_payload(), which alone moves past a frame.
 */
#include "socket/frame_buffer.hpp"

#include <cstring>

#include "logging/log.hpp"

namespace velmora {

namespace {
// Above this an emptied buffer gives its memory back, so one huge frame does
// not pin 16 MiB for the rest of the run.
constexpr std::size_t kShrinkAbove = 4u << 20;
}  // namespace

FrameBuffer::FrameBuffer() : data_(new char[kSocketReadChunk]), cap_(kSocketReadChunk) {}

std::span<char> FrameBuffer::prepare(std::size_t n) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (cap_ > kShrinkAbove) {
            data_.reset(new char[kSocketReadChunk]);
            cap_ = kSocketReadChunk;
        }
    }
    // Moving is put off until the tail is too short, so most reads copy nothing.
    if (cap_ - end_ < n && begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (cap_ - end_ < n) {
        // Here begin_ is 0, so end_ bytes are all the unread ones. With 10 unread in 65536 and n =
        // 65536, the capacity becomes max(131072, 65546) = 131072.
        std::size_t grown = std::max(cap_ * 2, end_ + n);
        std::unique_ptr<char[]> bigger(new char[grown]);
        std::memcpy(bigger.get(), data_.get(), end_);
        data_ = std::move(bigger);
        cap_ = grown;
    }
    return {data_.get() + end_, cap_ - end_};
}

void FrameBuffer::commit(std::size_t n) {
    end_ += n;
    if (corrupt_) begin_ = end_ = 0;  // a corrupt stream keeps nothing
}

std::optional<std::string_view> FrameBuffer::next_payload() {
    if (corrupt_ || end_ - begin_ < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.get() + begin_);
    // Bytes 00 00 01 02 give 258; reading them as unsigned keeps bytes from 0x80 up from
    // sign-extending.
    std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    if (n > MAX_FRAME_SIZE) {
        log::warn("velmora::socket", "Frame length {} exceeds MAX_FRAME_SIZE ({}), stream corrupt",
                  n, MAX_FRAME_SIZE);
        begin_ = end_ = 0;
        corrupt_ = true;
        return std::nullopt;
    }
    // The header stays unread, so a later call parses it again once more bytes arrive. A length of
    // 0 passes and yields an empty payload, not nullopt.
    if (end_ - begin_ - 4 < n) return std::nullopt;
    std::string_view payload(data_.get() + begin_ + 4, n);
    begin_ += 4 + std::size_t(n);
    return payload;
}

FrameOutcome next_socket_frame(FrameBuffer& buffer, SdkFrame& frame, std::string& error) {
    auto payload = buffer.next_payload();
    // None also covers a corrupt stream; only corrupt() tells the two apart.
    if (!payload) return FrameOutcome::None;
    // The frame is already consumed, so after a decode error the next call goes on with the
    // following frame.
    if (auto decoded = decode_sdk_message_into(*payload, frame.message); !decoded) {
        error = decoded.error().display();
        log::warn("velmora::socket", "Failed to parse message: {}", error);
        return FrameOutcome::DecodeError;
    }
    frame.payload = *payload;
    return FrameOutcome::Frame;
}

NextFrame next_socket_frame(FrameBuffer& buffer) {
    SdkFrame frame{HeartbeatMessage{}, {}};
    std::string error;
    switch (next_socket_frame(buffer, frame, error)) {
        case FrameOutcome::None: return std::monostate{};
        case FrameOutcome::DecodeError: return error;
        case FrameOutcome::Frame: break;
    }
    return frame;
}

}  // namespace velmora
