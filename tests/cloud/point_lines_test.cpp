/*
 * Checks the text that doubles and counts take in tab-separated point lines and JSON arrays, from
 * single values up to whole rows. The writers are held to literal expected text, and the functions
 * that only compute a size are held to the length of what the writers produce. Seeded random tests
 * extend both checks to magnitudes and bit patterns the tables do not list. The row tests then
 * require counting and appending to skip the same entries, so that a byte count taken beforehand
 * fits the text.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "cloud/point_lines.hpp"

namespace velmora {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A negative value that rounds to zero keeps its sign, as -1e-7 does, while NaN loses its sign.
// With 0 decimals the point goes too: 2.5 is a tie between 2 and 3 and gives "2".
TEST(FixedNotation, RoundsTheExactValueHalfToEvenWithoutExponent) {
    struct Case { double v; int decimals; const char* want; };
    const Case cases[] = {
        {0.5, 6, "0.500000"},
        {0.25, 6, "0.250000"},
        {-0.0, 6, "-0.000000"},
        {-1e-7, 6, "-0.000000"},
        {1e-7, 6, "0.000000"},
        {1.5e-7, 6, "0.000000"},
        {1e16, 6, "10000000000000000.000000"},
        {1e20, 6, "100000000000000000000.000000"},
        {-3.25, 6, "-3.250000"},
        {kInfinity, 6, "inf"},
        {-kInfinity, 6, "-inf"},
        {std::nan(""), 6, "NaN"},
        {-std::nan(""), 3, "NaN"},
        {1700000000.0625, 3, "1700000000.062"},  // exact tie goes to the even digit
        {1700000000.1875, 3, "1700000000.188"},
        {1700000000.5, 3, "1700000000.500"},
        {0.0005, 3, "0.001"},  // 0.0005 is slightly above the tie in binary
        {2.5, 0, "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.want) << c.v;
}

// Measures the text from the end pointer that write_fixed returns. The buffer must hold the
// longest text: -1.79e308 at 6 decimals takes a sign, 309 digits, a point and 6 decimals, 317
// characters.
std::size_t written_size(double value, int decimals) {
    char buf[kFixedTextMax];
    return static_cast<std::size_t>(write_fixed(buf, value, decimals) - buf);
}

TEST(FixedNotation, TextSizeIsTheLengthOfTheTextWritten) {
    // About 4503599627.37. Scaled by a million it reaches 2^52, from where neighbouring doubles
    // are at least 1 apart and no fraction is left to round.
    const double boundary = 0x1p52 / 1e6;  // where the scaled fast path ends at 6 decimals
    const double cases[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 9.0, 10.0,
        9.9999995, 9.99999949, 0.9999995, 99.9999995, 999999.9999995, 9999999.9999996,  // round up to a new digit
        0.0000005, -0.0000005, 0.0000015, 0.0000025, 0.00000049999, 0.0005, 2.5,  // near half of the last digit
        -1e-7, 1e-7, 1.5e-7, 2.6e-7,
        1e15, 1e16, 1e17, 1e20, 1.79e308, -1.79e308, std::numeric_limits<double>::max(),
        boundary, std::nextafter(boundary, 0.0), std::nextafter(boundary, kInfinity), -boundary,
        5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,  // subnormals, smallest normal
        kInfinity, -kInfinity, std::nan(""),
    };
    for (double v : cases)
        for (int decimals : {0, 3, 6})
            EXPECT_EQ(fixed_text_size(v, decimals), written_size(v, decimals)) << v << " at " << decimals;
}

TEST(FixedNotation, TextSizeMatchesAcrossMagnitudes) {
    // Seeded, so that a failure repeats: values of every decimal magnitude
    // from 1e-12 to 1e22, ties of the sixth decimal, and raw bit patterns.
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 22);
    // Adding one half before dividing by a million puts the value at or next to the middle between
    // two sixth decimals: 2 becomes 0.0000025. The upper end gives values near 20000.
    std::uniform_int_distribution<std::uint64_t> micros(0, 20000000000ull);
    std::size_t mismatches = 0;
    double first = 0;
    for (int i = 0; i < 1000000; ++i) {
        double v;
        switch (i % 4) {
            case 0:
            case 1: v = mantissa(rng) * std::pow(10.0, exponent(rng)); break;
            case 2: v = (static_cast<double>(micros(rng)) + 0.5) / 1e6; break;
            default: {
                const std::uint64_t bits = rng();
                // Copying the bytes is the defined way to read a bit pattern as a double. The
                // patterns include NaN, infinities and subnormals.
                std::memcpy(&v, &bits, sizeof v);
            }
        }
        if (rng() & 1) v = -v;
        // The sizes are compared first, so the counter rises only on a mismatch, and the value is
        // kept only while the count was still 0. One report after the loop then covers a million
        // values.
        if (fixed_text_size(v, 6) != written_size(v, 6) && mismatches++ == 0) first = v;
    }
    EXPECT_EQ(mismatches, 0u) << "first at " << first;
}

// The writer's result bounds the string, so the buffer needs no terminating zero. Here the
// smallest subnormal is long too: 5e-324 takes 326 characters.
std::string scalar_value(double v) {
    char buf[kFixedTextMax];
    return std::string(buf, write_scalar_value(buf, v));
}

// Comparing bytes tells -0.0 from 0.0, which == treats as equal, so a lost sign of zero is caught.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ScalarValue, SixDecimalsAndAsManyMoreAsTheValueNeeds) {
    const std::string max_digits = format_fixed(std::numeric_limits<double>::max(), 6);
    const std::string e308 = format_fixed(1e308, 6);
    // Adding 11 * 2^-20 to 4600000000 lands about 0.00001049 above it. Doubles there are about
    // 0.00000095 apart, so 4600000000.000010 would read back as the neighbour below and a seventh
    // decimal is needed.
    const struct Case { double v; std::string want; } cases[] = {
        {3e-7, "0.0000003"},
        {-4.4e-9, "-0.0000000044"},
        {0.1234567891, "0.1234567891"},
        {1234567.0, "1234567.000000"},
        {1734567890.123, "1734567890.123000"},
        {1e308, e308},
        {std::numeric_limits<double>::max(), max_digits},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {-0.0, "-0.000000"},
        {0.0, "0.000000"},
        {1.5, "1.500000"},
        {0.1, "0.100000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000.000000"},
        {4600000000.0 + 11 * 0x1p-20, "4600000000.0000105"},  // past the fast path, spacing below a millionth
        {8589934592.000002, "8589934592.000002"},   // 2^33 and one step: six decimals read back
        {kInfinity, "inf"},
        {-kInfinity, "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scalar_value(c.v), c.want) << c.v;
        EXPECT_EQ(scalar_value_text_size(c.v), c.want.size()) << c.v;
    }
}

TEST(ScalarValue, EveryTextReadsBackAsTheSameDouble) {
    // Seeded: every decimal magnitude a double has, values on a grid of
    // millionths, the band where a double's spacing nears a millionth, and
    // raw bit patterns. A text whose six decimals read back is today's text.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // The low end reaches into the subnormals. At 308 a mantissa above about 1.797 overflows to
    // infinity, which the loop skips.
    std::uniform_int_distribution<int> exponent(-320, 308);
    std::uniform_int_distribution<std::uint64_t> micros(0, 20000000000ull);
    // From 2^31 to 2^34 the spacing of doubles grows from 2^-21 to 2^-19, about 0.00000048 to
    // 0.0000019, so it crosses a millionth inside this range.
    std::uniform_real_distribution<double> near_spacing(0x1p31, 0x1p34);
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 4) {
            case 0: v = mantissa(rng) * std::pow(10.0, exponent(rng)); break;
            case 1: v = static_cast<double>(micros(rng)) / 1e6; break;
            case 2: v = near_spacing(rng); break;
            default: {
                const std::uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
            }
        }
        if (rng() & 1) v = -v;
        // The texts of infinities and NaN have no decimal point, so the checks below hold for
        // finite values only.
        if (!std::isfinite(v)) continue;
        const std::string text = scalar_value(v);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_TRUE(same_bits(back, v)) << std::hexfloat << v << " written " << text;
        const std::size_t point = text.find('.');
        ASSERT_NE(point, std::string::npos) << text;
        ASSERT_GE(text.size() - point - 1, 6u) << text;
        ASSERT_EQ(scalar_value_text_size(v), text.size()) << text;
        const std::string six = format_fixed(v, 6);
        // If six decimals already give back the same double, a longer text would also pass the
        // read-back check above, so the exact text is required here.
        if (std::strtod(six.c_str(), nullptr) == v) {
            ASSERT_EQ(text, six);
        }
    }
}

TEST(JsonArrays, ShortestRoundTripNumbersNullForNonFinite) {
    std::string out;
    // JSON has no infinity or NaN, hence null. Whole numbers keep ".0" unless they are written
    // with an exponent.
    append_json_float_array(out, {0.0, 0.5, 1.0, -0.0, 1e16, 1.5e-7, kInfinity, std::nan(""), 0.00001});
    EXPECT_EQ(out, "[0.0,0.5,1.0,-0.0,1e16,1.5e-7,null,null,0.00001]");
    out.clear();
    // These three calls share one buffer without clearing it, which shows that each appends. The
    // last count is 2^64 - 1, which would lose digits if it passed through a double.
    append_json_float_array(out, {});
    append_json_count_array(out, {});
    append_json_count_array(out, {3, 4, 18446744073709551615ull});
    EXPECT_EQ(out, "[][][3,4,18446744073709551615]");
}

TEST(PointLines, ScalarAndHistogramGoldenLines) {
    std::string out;
    append_scalar_point_line(out, "k1", "loss", 7, 0.25, 1700000000.5);
    EXPECT_EQ(out, "k1\tloss\t7\t0.250000\t1700000000.500\n");
    out.clear();
    append_scalar_point_line(out, "k1", "x", 0, -kInfinity, std::nan(""));
    EXPECT_EQ(out, "k1\tx\t0\t-inf\tNaN\n");
    out.clear();
    append_scalar_point_line(out, "k1", "lr", 3, 3e-7, 1.0);
    EXPECT_EQ(out, "k1\tlr\t3\t0.0000003\t1.000\n");
    out.clear();
    append_histogram_point_line(out, "k1", "w", 3, {0.0, 0.5, 1.0}, {3, 4}, 12.0);
    EXPECT_EQ(out, "k1\tw\t3\t[0.0,0.5,1.0]\t[3,4]\t12.000\n");
    out.clear();
    // A scalar line writes -inf as a word, but inside the JSON array of a histogram line it
    // becomes null.
    append_histogram_point_line(out, "k", "w", 1, {-kInfinity, 1e16}, {1}, 0.0);
    EXPECT_EQ(out, "k\tw\t1\t[null,1e16]\t[1]\t0.000\n");
}

// Tabs separate fields and a newline ends a row, so a key or name holding one would shift or split
// the row. The row is dropped whole instead.
TEST(PointLines, HistogramRowOnlyForCleanKeyAndName) {
    struct Case {
        std::string key, name;
        bool written;
    };
    for (const Case& c : std::vector<Case>{{"k", "w", true}, {"k\t", "w", false}, {"k", "w\n", false}}) {
        std::string out;
        append_histogram_row(out, c.key, c.name, 2, {0.0, 1.0}, {5}, 1.0);
        EXPECT_EQ(out.empty(), !c.written) << c.key << "|" << c.name;
    }
}

TEST(PointLines, RowCountMatchesTheRowsWritten) {
    struct Case {
        std::string key;
        std::vector<std::string> names;
        std::vector<double> values;
        std::uint64_t rows;
    };
    const Case cases[] = {
        {"run1", {"a", "b", "c"}, {1.0, 2.0}, 2},           // fewer values than names
        {"run1", {"a", "b"}, {std::nan(""), 1.0}, 1},         // NaN makes no row
        {"run1", {"a"}, {kInfinity, 5.0}, 1},                      // extra values ignored
        {"run1", {"a\tb", "c"}, {1.0, -0.0}, 1},              // unclean name skipped
        {"bad\tkey", {"a"}, {1.0}, 0},                        // unclean key: nothing
        {"k", {"a", "b"}, {1e20, -1e-9}, 2},
        {"k", {"a", "b", "c", "d", "e"}, {9.9999995, -0.0, 1e17, -1.79e308, -kInfinity}, 5},
        {"k", {"a", "b", "c", "d"}, {3e-7, -4.4e-9, 0.1234567891, 5e-324}, 4},
    };
    for (const auto& c : cases) {
        // Both calls need the same arguments for the sizes to agree. In the first case each row is
        // 41 bytes, for example "run1", "a", "123456789", "1.000000" and "1700000000.062" with
        // four tabs and a newline, so the count is 82.
        auto count = count_scalar_rows(c.key, c.names, c.values, 123456789, 1700000000.0625);
        std::string text;
        append_scalar_rows(text, c.key, c.names, c.values, 123456789, 1700000000.0625);
        EXPECT_EQ(count.rows, c.rows) << c.key;
        EXPECT_EQ(count.bytes, text.size()) << c.key;
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')), c.rows);
    }
    EXPECT_EQ(histogram_line_bytes("k1", "w", 3, {0.0, 0.5, 1.0}, {3, 4}, 12.0),
              std::string("k1\tw\t3\t[0.0,0.5,1.0]\t[3,4]\t12.000\n").size());
}

}  // namespace
}  // namespace velmora
