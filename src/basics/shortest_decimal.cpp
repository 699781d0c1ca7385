#include "basics/shortest_decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

char* write_shortest_plain_decimal(char* out, double v) {
    if (std::signbit(v)) *out++ = '-';
    const double a = std::fabs(v);
    if (a == 0) {
        *out++ = '0';
        return out;
    }
    // The shortest digits that read back, the nearest to `a` among them: the
    // very digits std::to_chars gives for its shortest form, from fmt's
    // search without the text of a scientific form parsed back.
    const auto shortest = fmt::detail::dragonbox::to_decimal(a);
    std::uint64_t significand = shortest.significand;
    int exp10 = shortest.exponent;
    while (significand % 10 == 0) {
        significand /= 10;
        ++exp10;
    }
    char digits[24];
    const int n = int(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);

    // The decimal point stands after `point` digits (none or fewer: leading zeros).
    const int point = exp10 + n;
    if (point >= n) {
        out = std::copy_n(digits, n, out);
        std::memset(out, '0', static_cast<std::size_t>(point - n));
        return out + (point - n);
    }
    if (point > 0) {
        out = std::copy_n(digits, point, out);
        *out++ = '.';
        return std::copy_n(digits + point, n - point, out);
    }
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    return std::copy_n(digits, n, out);
}

std::string shortest_plain_decimal(double v) {
    char buf[kShortestPlainMax];
    return std::string(buf, write_shortest_plain_decimal(buf, v));
}

}  // namespace velmora
