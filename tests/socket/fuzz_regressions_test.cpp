// Inputs the fuzzers found, kept so that the faults stay fixed.

#include <string>

#include <gtest/gtest.h>

#include "socket/sdk_message.hpp"

namespace velmora {
namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A metric frame whose last key is a str8 that declares 84 bytes with 6
// left. The fast path used to step past the cut string's length byte and
// read its remains as other values, so it accepted a payload that the
// general decoder rejects as truncated.
TEST(SdkMessageFuzzRegressions, MetricFrameEndingInACutStringIsRejected) {
    const std::string payload = from_hex(
        "85a474797065a16da17307a174cb41d954fc40200000a17692cb3f93010203000000cb3fa17307a174cb41d954fc4020036ef308");
    auto fast = decode_sdk_message(payload);
    auto general = detail::decode_sdk_message_general(payload);
    ASSERT_FALSE(general.ok());
    ASSERT_FALSE(fast.ok());
    EXPECT_EQ(fast.error().display(), general.error().display());
}

// A metric frame whose "v" array32 declares 3.7 billion values in a payload
// of 29 bytes. The fast path reserved room for all of them (29 GB) and died
// of it; the count is now capped by the bytes left.
TEST(SdkMessageFuzzRegressions, ForgedValueCountOfAMetricFrameAllocatesNothingHuge) {
    const std::string payload = from_hex("85a474797065a16da17307a174cb41d954fc40200000a176dddd00a208");
    auto fast = decode_sdk_message(payload);
    auto general = detail::decode_sdk_message_general(payload);
    ASSERT_FALSE(general.ok());
    ASSERT_FALSE(fast.ok());
    EXPECT_EQ(fast.error().display(), general.error().display());
}

}  // namespace
}  // namespace velmora
