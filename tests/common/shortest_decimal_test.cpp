// Plain decimal texts of doubles: shortest digits that read back, never an
// exponent, and the same text as the exact fixed form wherever the two can
// agree (every value below 2^53).
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/shortest_decimal.hpp"

namespace velmora {
namespace {

std::string exact_fixed(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

TEST(ShortestPlainDecimal, Cases) {
    struct Case {
        double v;
        std::string want;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {2, "2"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e-7, "0.0000001"},
        {123.456, "123.456"},
        {1e21, "1" + std::string(21, '0')},
        // Above 2^53 the exact value of the binary double is not the text.
        {1e23, "1" + std::string(23, '0')},
        {9007199254740994.0, "9007199254740994"},
        {1.5e300, "15" + std::string(299, '0')},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
        {-1e-300, "-0." + std::string(299, '0') + "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortest_plain_decimal(c.v), c.want) << c.v;
}

TEST(ShortestPlainDecimal, ReadsBackAndKeepsOrdinaryValuesAsTheExactForm) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-320, 308);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 3) {
            case 0: v = mantissa(rng) * std::pow(10.0, exponent(rng)); break;
            case 1: v = std::ldexp(double(bits(rng) >> 11), -30); break;  // bin edges of everyday sizes
            default: {
                std::uint64_t b = bits(rng);
                std::memcpy(&v, &b, sizeof v);
            }
        }
        if (!std::isfinite(v)) continue;
        if (i % 2) v = -v;
        const std::string text = shortest_plain_decimal(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        if (std::fabs(v) < 9007199254740992.0) { ASSERT_EQ(text, exact_fixed(v)) << std::hexfloat << v; }
    }
}

}  // namespace
}  // namespace velmora
