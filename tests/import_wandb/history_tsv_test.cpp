// The TSV texts of converted history: number forms, escaping, splitting.

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "import_wandb/history_tsv.hpp"
#include "import_wandb/tsv_reference.hpp"
#include "support/edge_doubles.hpp"

namespace velmora {
namespace {

std::string value_text(double v) {
    char buf[40];
    return std::string(buf, format_tsv_value(v, buf));
}
std::string time_text(double v) {
    char buf[400];
    return std::string(buf, format_tsv_time(v, buf));
}

using testing::standard_value_text;
using testing::value_text_fault;

TEST(TsvNumbers, ValueTexts) {
    // Every value reads back as the same double, in the shortest text; an
    // exponent has no "+" and no leading zeros.
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"}, {1, "1"}, {-2.5, "-2.5"}, {123456.7, "123456.7"}, {1234567, "1234567"},
        {0.0001, "1e-4"}, {0.001, "0.001"}, {0.00001, "1e-5"}, {1e10, "1e10"}, {0.000123456789, "0.000123456789"},
        {999999.7, "999999.7"}, {99999.5, "99999.5"}, {123456, "123456"}, {-0.0, "-0"}, {0.0, "0"},
        {std::nan(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {-1.5e-300, "-1.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"}, {0.1 + 0.2, "0.30000000000000004"},
        {3e-7, "3e-7"}, {-4.4e-9, "-4.4e-9"}, {0.1234567891, "0.1234567891"},
        {1734567890.123, "1734567890.123"}, {1e308, "1e308"}, {1e16, "1e16"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(value_text(v), want) << v;
}

TEST(TsvNumbers, ValueTextsReadBackAcrossMagnitudes) {
    // Seeded: every decimal magnitude, short decimals, and raw bit patterns.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-10, 10);
    std::uniform_int_distribution<int> exp(-8, 9);
    for (int i = 0; i < 200000; ++i) {
        double v = mant(rng) * std::pow(10.0, exp(rng));
        if (i % 3 == 0) v = std::round(v * 1e4) / 1e4;
        if (i % 3 == 1) {
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        }
        ASSERT_EQ(value_text_fault(value_text(v), v), "") << std::hexfloat << v << " " << value_text(v);
    }
}

TEST(TsvNumbers, ValueTextsReadBackAtPowersOfTen) {
    // A few ulps around each power of ten, and around halves of a six-digit grid.
    for (int k = -7; k <= 8; ++k) {
        const double p = std::pow(10.0, k);
        for (double base : {p, p * 0.9999995, p * 0.999995, p * 9.999995, p * 1.000005}) {
            double v = base;
            for (int i = 0; i < 6; ++i) v = std::nextafter(v, 0.0);
            for (int i = 0; i < 12; ++i, v = std::nextafter(v, INFINITY)) {
                ASSERT_EQ(value_text_fault(value_text(v), v), "") << std::hexfloat << v;
                ASSERT_EQ(value_text_fault(value_text(-v), -v), "") << std::hexfloat << v;
            }
        }
    }
}

TEST(TsvNumbers, ValueTextsAreTheStandardLibrarys) {
    // The text of every value is the very text the standard library's
    // shortest form gave these lines (a batch id hashes them), over random
    // bits, short decimals, decimals of 13 to 17 digits, every power of two
    // and of ten with their neighbours (subnormals among them), whole
    // numbers around 2^53 and past it, and the special values.
    std::vector<double> values = testing::edge_doubles();
    values.insert(values.end(), {0.0, -0.0, std::nan(""), -std::nan(""), INFINITY, -INFINITY});
    for (int k = 0; k <= 2000; ++k) {
        const double near = std::ldexp(1.0, 53) + double(k - 1000) * 2;
        values.insert(values.end(), {near, double(k), std::ldexp(1.0, 53) - double(k)});
    }
    std::mt19937_64 rng(11);
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        const double decimal = double(std::int64_t(rng() % 2000000001) - 1000000000) / std::pow(10.0, int(rng() % 12));
        const double scaled = double(rng() % 100000) * std::pow(10.0, int(rng() % 48) - 24);
        // Decimals of 13 to 17 digits at every scale from 1e-9 to 1e16:
        // where the digits of a few-digit value stop being found by the
        // quick road and the general search takes over.
        const double digits = double(rng() % (std::uint64_t(1) << 57) >> (rng() % 15)) /
                              std::pow(10.0, int(rng() % 26));
        values.insert(values.end(), {v, decimal, scaled, digits, double(rng() >> (rng() % 64))});
    }
    for (double v : values) {
        for (double signed_v : {v, -v}) {
            char buf[40];
            const std::string text(buf, format_tsv_value(signed_v, buf));
            ASSERT_EQ(text, standard_value_text(signed_v)) << std::hexfloat << signed_v;
        }
    }
}

TEST(TsvNumbers, TimeAndEdgeTexts) {
    EXPECT_EQ(time_text(1700000000.1234), "1700000000.123");
    EXPECT_EQ(time_text(12.5), "12.500");
    EXPECT_EQ(time_text(0), "0.000");
    EXPECT_EQ(time_text(-1.25), "-1.250");
    EXPECT_EQ(time_text(std::nan("")), "0.000");
    EXPECT_EQ(time_text(INFINITY), "0.000");
    EXPECT_EQ(time_text(1e20), "100000000000000000000.000");
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> t(1.5e9, 1.8e9);
    for (int i = 0; i < 100000; ++i) {
        double v = t(rng);
        if (i % 2) v = std::round(v * 10000) / 10000;
        char ref[64];
        std::snprintf(ref, sizeof ref, "%.3f", v);
        ASSERT_EQ(time_text(v), ref) << std::hexfloat << v;
    }
    EXPECT_EQ(format_tsv_edge(0.1), "0.1");
    EXPECT_EQ(format_tsv_edge(2), "2");
    EXPECT_EQ(format_tsv_edge(1e21), "1000000000000000000000");
    EXPECT_EQ(format_tsv_edge(1e23), "100000000000000000000000");  // not 99999999999999991611392
    EXPECT_EQ(format_tsv_edge(1e-7), "0.0000001");
    EXPECT_EQ(format_tsv_edge(-0.0), "-0");
    EXPECT_EQ(format_tsv_edge(std::nan("")), "NaN");
    EXPECT_EQ(format_tsv_edge(-INFINITY), "-inf");
}

TEST(TsvEscaping, OnlyTheFourSpecialBytes) {
    std::string out;
    append_tsv_escaped(out, "a\tb\nc\rd\\e \"f\" Ä");
    EXPECT_EQ(out, "a\\tb\\nc\\rd\\\\e \"f\" Ä");
}

TEST(SplitTextByLines, Pieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_text_by_lines("a\nb\nc\n", 2), (V{"a\nb\n", "c\n"}));
    EXPECT_EQ(split_text_by_lines("a\nb\nc", 2), (V{"a\nb\n", "c"}));
    EXPECT_EQ(split_text_by_lines("a\nb\n", 2), (V{"a\nb\n"}));
    EXPECT_EQ(split_text_by_lines("a\nb\n", 0), (V{"a\n", "b\n"}));
    EXPECT_EQ(split_text_by_lines("", 3), V{});
    EXPECT_EQ(split_text_by_lines("\n\n\n", 5), (V{"\n\n\n"}));
    std::string text = "x\ny\n";
    auto pieces = split_text_by_lines(text, 1);
    EXPECT_EQ(pieces[1].data(), text.data() + 2);  // views, not copies
}

}  // namespace
}  // namespace velmora
