#pragma once
// The value text of TSV lines checked the slow, obviously exact way
// (strtod, snprintf), for checking the fast formatter.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::testing {

// The fewest significant digits with which `v` (finite) reads back.
inline int fewest_round_trip_digits(double v) {
    char buf[64];
    for (int p = 1; p < 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
        if (std::strtod(buf, nullptr) == v) return p;
    }
    return 17;
}

// What is wrong with `text` as the value text of `v`, or nothing: the
// non-finite words, else a decimal that reads back as the very same bits
// (the sign of zero included) with no more significant digits than needed.
inline std::string value_text_fault(const std::string& text, double v) {
    if (std::isnan(v)) return text == "nan" ? "" : "not nan";
    if (std::isinf(v)) return text == (v > 0 ? "inf" : "-inf") ? "" : "not inf";
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    if (*end != '\0') return "not a number";
    if (std::memcmp(&back, &v, sizeof v) != 0) return "reads back as another double";
    if (text.find('+') != std::string::npos) return "exponent with a plus";
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') digits += c;
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    const int significant = first == std::string::npos ? 1 : int(last - first + 1);
    // A whole number in plain digits may be written exactly (the text of
    // 53165205877497296 is as long as its rounded 53165205877497300): that is the
    // shortest text, if not the fewest significant digits.
    const bool exact_whole = text.find_first_of(".e") == std::string::npos && std::fabs(v) >= 1e16;
    if (significant > fewest_round_trip_digits(v) && !exact_whole) return "more digits than needed";
    return "";
}

// The value text as these lines have always had it, by the standard
// library: std::to_chars' shortest text (plain or with an exponent,
// whichever is shorter), its exponent without "+" and leading zeros.
inline std::string standard_value_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    char* const end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    char* const e = std::find(buf, end, 'e');
    if (e == end) return std::string(buf, end);
    std::string out(buf, e + 1);
    const char* from = e + 1;
    if (*from == '-') out += *from++;
    else if (*from == '+') ++from;
    while (from + 1 < end && *from == '0') ++from;
    out.append(from, std::size_t(end - from));
    return out;
}

}  // namespace velmora::testing
