// Feeds arbitrary payloads to the SDK message decoder, which reads both the
// socket and the write-ahead log. The metric fast paths must agree with the
// general decoder on every input they accept or reject, and decoding into a
// message that held an earlier frame (as the reporter's loop does) must give
// what a fresh decode gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "socket/sdk_message.hpp"

using namespace velmora;

namespace {

bool same_metrics(const MetricsMessage& a, const MetricsMessage& b) {
    // Bit for bit: NaN values must match too.
    return a.s == b.s && std::memcmp(&a.t, &b.t, sizeof a.t) == 0 && a.ns == b.ns && a.v.size() == b.v.size() &&
           (a.v.empty() || std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto fast = decode_sdk_message(payload);
    auto general = detail::decode_sdk_message_general(payload);
    if (static_cast<bool>(fast) != static_cast<bool>(general)) std::abort();
    if (fast && fast->index() != general->index()) std::abort();
    if (!fast && fast.error().display() != general.error().display()) std::abort();
    if (fast) {
        if (auto* m = std::get_if<MetricsMessage>(&*fast)) {
            if (!same_metrics(*m, std::get<MetricsMessage>(*general))) std::abort();
        }
        (void)is_wal_logged(*fast);
        (void)sdk_message_type(*fast);
    }
    // Into a message that holds a metric frame with more values and an "ns".
    SdkMessage reused{MetricsMessage{99, 1.0, std::vector<double>(40, 2.0), 7}};
    auto into = decode_sdk_message_into(payload, reused);
    if (into.ok() != fast.ok()) std::abort();
    if (into.ok()) {
        if (reused.index() != fast->index()) std::abort();
        if (auto* m = std::get_if<MetricsMessage>(&reused); m && !same_metrics(*m, std::get<MetricsMessage>(*fast)))
            std::abort();
    } else if (into.error().display() != fast.error().display()) {
        std::abort();
    }
    return 0;
}
