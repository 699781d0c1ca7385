#include "common/shortest_decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velmora {

char* write_shortest_plain_decimal(char* out, double v) {
    // Scientific form gives the shortest digits; fixed form would pad a large
    // value with the exact digits of its binary value instead of zeros.
    char buf[32];
    const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* s = buf;
    if (*s == '-') {
        *out++ = '-';
        ++s;
    }
    // "d.ddde±xx": the digits without their point, then the exponent.
    char digits[24];
    int n = 0;
    for (; *s != 'e'; ++s)
        if (*s != '.') digits[n++] = *s;
    ++s;
    const bool negative_exp = *s == '-';
    ++s;  // to_chars always writes the exponent's sign
    int exp10 = 0;
    std::from_chars(s, end, exp10);
    if (negative_exp) exp10 = -exp10;

    // The decimal point stands after `point` digits (none or fewer: leading zeros).
    const int point = exp10 + 1;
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
