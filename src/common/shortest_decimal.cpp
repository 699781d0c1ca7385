#include "common/shortest_decimal.hpp"

#include <charconv>
#include <string_view>

namespace velmora {

std::string shortest_plain_decimal(double v) {
    // Scientific form gives the shortest digits; fixed form would pad a large
    // value with the exact digits of its binary value instead of zeros.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!s.empty() && s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    char digit_buf[32];
    std::size_t n_digits = 0;
    for (char c : s.substr(0, e))
        if (c != '.') digit_buf[n_digits++] = c;
    const std::string_view digits(digit_buf, n_digits);
    std::string_view exp_text = s.substr(e + 1);
    const bool negative_exp = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    if (negative_exp) exp10 = -exp10;

    // The decimal point stands after `point` digits (none or fewer: leading zeros).
    const int n = static_cast<int>(n_digits);
    const int point = exp10 + 1;
    if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else if (point > 0) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
    return out;
}

}  // namespace velmora
