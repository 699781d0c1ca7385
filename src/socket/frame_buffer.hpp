#pragma once
// The bytes received from the SDK and not yet cut into frames, with the frame
// cutter. Frames are handed out as views into the buffer (no copy per frame);
// the unread remainder is moved to the front only before the next read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "socket/sdk_message.hpp"

namespace velmora {

// Largest payload a frame may declare; one byte more marks the stream corrupt.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 16777216;
// Most bytes one socket read takes.
inline constexpr std::size_t kSocketReadChunk = 65536;

class FrameBuffer {
public:
    FrameBuffer();

    // Writable room for at least `n` bytes at the end. Moves the unread bytes
    // to the front first, so views handed out earlier become invalid.
    std::span<char> prepare(std::size_t n = kSocketReadChunk);
    // Marks `n` bytes of the prepared room as received.
    void commit(std::size_t n);

    // Takes the next complete frame's payload off the front. Nothing when no
    // complete frame is buffered or the stream is corrupt. A declared length
    // over MAX_FRAME_SIZE logs a warning, discards every byte and sets the
    // corrupt flag for good. The view lives until the next prepare().
    std::optional<std::string_view> next_payload();

    bool corrupt() const { return corrupt_; }
    std::size_t buffered() const { return end_ - begin_; }
    std::size_t capacity() const { return cap_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t cap_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool corrupt_ = false;
};

// One decoded frame: the message and its payload exactly as received (the
// write-ahead log appends these bytes unchanged).
struct SdkFrame {
    SdkMessage message;
    std::string_view payload;
};

// What `next_socket_frame` yields: nothing (no complete frame, or corrupt),
// the decode error of a consumed frame, or a frame.
using NextFrame = std::variant<std::monostate, std::string, SdkFrame>;

NextFrame next_socket_frame(FrameBuffer& buffer);

// The loop's form of `next_socket_frame`: the frame is decoded into `frame`,
// whose storage serves from one frame to the next (a stream of metric frames
// then allocates nothing), and a decode error's text goes to `error`.
enum class FrameOutcome { None, DecodeError, Frame };
FrameOutcome next_socket_frame(FrameBuffer& buffer, SdkFrame& frame, std::string& error);

}  // namespace velmora
