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
#include <vector>

#include <gtest/gtest.h>

#include "basics/shortest_decimal.hpp"
#include "support/edge_doubles.hpp"

namespace velmora {
namespace {

// Checks the plain text of doubles against a table of known results, against strtod, which must
// read the same value back, and against two reference texts made with std::to_chars. The fixed
// form serves as reference only below 2^53, while the text rebuilt from the scientific form is
// compared for every finite value tried. The random generators have fixed seeds, so a failing
// value turns up again on the next run.
std::string exact_fixed(double v) {
    // Room for very small values: -5e-324 takes 327 characters, the sign, "0.", 323 zeros and the
    // 5.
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
    // The range reaches into the subnormals at the low end; at the high end the product can
    // overflow to infinity, which is skipped below.
    std::uniform_int_distribution<int> exponent(-320, 308);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 3) {
            case 0: v = mantissa(rng) * std::pow(10.0, exponent(rng)); break;
            // The shift leaves 53 bits, which a double holds exactly, and the scaling gives values
            // below 2^23.
            case 1: v = std::ldexp(double(bits(rng) >> 11), -30); break;  // bin edges of everyday sizes
            default: {
                std::uint64_t b = bits(rng);
                std::memcpy(&v, &b, sizeof v);
            }
        }
        if (!std::isfinite(v)) continue;
        // Three kinds alternate with two signs, so in every six rounds each kind is met both ways.
        if (i % 2) v = -v;
        const std::string text = shortest_plain_decimal(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // From 2^53 on the two may differ: the double nearest 1e23 is exactly
        // 99999999999999991611392, but its shortest digits are a single 1.
        if (std::fabs(v) < 9007199254740992.0) { ASSERT_EQ(text, exact_fixed(v)) << std::hexfloat << v; }
    }
}

// The text as std::to_chars' shortest scientific form gives its digits and
// exponent, laid out plain: what these texts have always been.
std::string from_scientific(double v) {
    // The longest form has 24 characters: sign, 17 digits, point and an exponent such as e-308.
    char buf[32];
    const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* s = buf;
    std::string out;
    if (*s == '-') {
        out.push_back('-');
        ++s;
    }
    std::string digits;
    for (; *s != 'e'; ++s)
        if (*s != '.') digits.push_back(*s);
    int exp10 = 0;
    // Here s stands on the e. std::from_chars accepts no plus sign, so the digits are read from
    // behind the sign and the sign is applied afterwards.
    std::from_chars(s + 2, end, exp10);
    if (s[1] == '-') exp10 = -exp10;
    // point is how many digits stand before the decimal point. 123.456 is 1.23456e+02, so n is 6,
    // point is 3 and the digits split into 123 and 456.
    const int n = int(digits.size()), point = exp10 + 1;
    // 1e21 has one digit and point 22, so 21 zeros follow; a whole number with point equal to n
    // gets none.
    if (point >= n) return out + digits + std::string(std::size_t(point - n), '0');
    if (point > 0) return out + digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
    // 1e-7 gives point -6, hence six zeros between "0." and the 1.
    return out + "0." + std::string(std::size_t(-point), '0') + digits;
}

TEST(ShortestPlainDecimal, SameTextAsTheStandardLibrarysShortestDigits) {
    std::vector<double> values = testing::edge_doubles();
    values.push_back(0.0);
    // Small whole numbers, and the thousand on either side of 2^53, where doubles stop holding
    // every integer.
    for (int k = 0; k <= 2000; ++k) values.insert(values.end(), {double(k), std::ldexp(1.0, 53) + double(k - 1000)});
    std::mt19937_64 rng(19);
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // 52 random bits times the smallest subnormal, 2^-1074, stay below the normal range.
        const double subnormal = std::ldexp(double(rng() >> 12), -1074);
        const double decimal = double(std::int64_t(rng() % 2000000001) - 1000000000) / std::pow(10.0, int(rng() % 12));
        const double edge = -1.0 + double(rng() % 64) * 0.0625 * std::pow(2.0, int(rng() % 40) - 20);
        values.insert(values.end(), {v, subnormal, decimal, edge});
    }
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        // Negating 0.0 gives -0.0, so the text "-0" is compared as well.
        for (double signed_v : {v, -v}) ASSERT_EQ(shortest_plain_decimal(signed_v), from_scientific(signed_v)) << std::hexfloat << signed_v;
    }
}

}  // namespace
}  // namespace velmora
