#pragma once
// The six-significant-digit value text of TSV lines computed the slow,
// obviously exact way (snprintf), for checking the fast formatter.

#include <cmath>
#include <cstdio>
#include <string>

namespace velmora::testing {

inline std::string reference_value_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return "0";
    int e = int(std::floor(std::log10(std::fabs(v))));
    char buf[64];
    if (e >= -4 && e <= 5) {
        std::snprintf(buf, sizeof buf, "%.*f", 5 - e, v);
        std::string s = buf;
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s;
    }
    std::snprintf(buf, sizeof buf, "%.5e", v);
    std::string s = buf;
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos), exp = s.substr(epos + 1);
    while (mant.back() == '0') mant.pop_back();
    if (mant.back() == '.') mant.pop_back();
    bool neg = exp[0] == '-';
    exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

}  // namespace velmora::testing
