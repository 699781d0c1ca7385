// Feeds arbitrary payloads to the SDK message decoder, which reads both the
// socket and the write-ahead log. The metric fast path must agree with the
// general decoder on every input it accepts or rejects.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "socket/sdk_message.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto fast = decode_sdk_message(payload);
    auto general = detail::decode_sdk_message_general(payload);
    if (static_cast<bool>(fast) != static_cast<bool>(general)) std::abort();
    if (fast && fast->index() != general->index()) std::abort();
    if (fast) {
        if (auto* m = std::get_if<MetricsMessage>(&*fast)) {
            const auto& g = std::get<MetricsMessage>(*general);
            if (m->s != g.s || m->v.size() != g.v.size() || m->ns != g.ns) std::abort();
        }
        (void)is_wal_logged(*fast);
        (void)sdk_message_type(*fast);
    }
    return 0;
}
