// Feeds arbitrary bytes to the SDK socket's frame cutter in reads of varying
// size, the way the reporter's loop does: every complete frame is cut and
// decoded before the next read. Any crash, hang or sanitizer report is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "socket/frame_buffer.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so frames get split across reads
    // at every offset.
    const std::size_t read_size = 1 + data[0] % 64;
    ++data;
    --size;
    FrameBuffer buffer;
    std::size_t offset = 0;
    while (offset < size && !buffer.corrupt()) {
        std::size_t n = std::min(read_size, size - offset);
        auto room = buffer.prepare();
        if (room.size() < n) std::abort();
        std::memcpy(room.data(), data + offset, n);
        buffer.commit(n);
        offset += n;
        for (;;) {
            auto next = next_socket_frame(buffer);
            if (std::holds_alternative<std::monostate>(next)) break;
            if (auto* frame = std::get_if<SdkFrame>(&next)) {
                // The payload view must stay readable until the next prepare().
                volatile char sink = 0;
                for (char c : frame->payload) sink = static_cast<char>(sink ^ c);
                (void)sink;
            }
        }
        if (buffer.corrupt() && buffer.buffered() != 0) std::abort();
    }
    return 0;
}
