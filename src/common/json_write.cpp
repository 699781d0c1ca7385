/*
 * Serialises JSON values to text, either compact or indented. The public functions all lead to one
 * recursive template, write, which appends to a single output string and hands strings to
 * append_json_string and floating point numbers to format_json_float. The template serves both
 * nlohmann types: ordered_json keeps members in insertion order, while plain nlohmann::json gives
 * them sorted by key.
 */
#include "common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.hpp"

namespace velmora {

// The result has a ".0", a fraction or an exponent for finite values, so a parser reads it back as
// floating point and not as an integer. JSON has no infinity or NaN, hence null for those.
std::string format_json_float(double v) {
    if (!std::isfinite(v)) return "null";
    // std::to_chars in scientific form gives the shortest round-trip digits;
    // we then lay them out ourselves.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    std::string out;
    if (!s.empty() && s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    auto epos = s.find('e');
    std::string_view mant = s.substr(0, epos);
    // atoi takes the sign and leading zeros that to_chars writes: "e+03" gives 3 and "e-07" gives
    // -7.
    int exp10 = std::atoi(std::string(s.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // v = 0.digits * 10^kk
    int length = static_cast<int>(digits.size());
    // kk is where the decimal point falls, counted from the first digit. 1500 arrives as
    // "1.5e+03": digits "15", kk = 4, k = 2. 12.5 arrives as "1.25e+01": digits "125", kk = 2, k =
    // -1.
    int kk = exp10 + 1;
    int k = kk - length;  // v = digits * 10^k
    // The sign was written above, so negative zero comes out as "-0.0".
    if (v == 0) {
        out += "0.0";
        return out;
    }
    // Whole numbers of up to 16 digits: 1500 is "15", two zeros and ".0". 1e15 still goes here
    // with kk = 16, while 1e16 has kk = 17 and is written "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: "125" with kk = 2 splits into "12" and "5".
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        // Small fractions get -kk zeros after the point: 0.001 has kk = -2 and gives "0.001". The
        // smallest exponent written out is 1e-5, with kk = -4; 1e-6 becomes "1e-6".
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        // kk - 1 is the scientific exponent again, since one digit now stands before the point:
        // 1.5e300 has kk = 301 and gives "1.5e300".
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Appends the text as a quoted JSON string, leaving what out already holds. Well-formed UTF-8 is
// copied unescaped.
void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Room for the text and the closing quote; escapes may still make the string grow.
    out.reserve(out.size() + text.size() + 1);
    size_t i = 0;
    while (i < text.size()) {
        // Batch bodies are long runs of plain ASCII: copy such runs at once.
        size_t run = i;
        while (run < text.size()) {
            auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == text.size()) break;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xf];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Copy a well-formed multi-byte sequence; replace anything else.
        size_t len = utf8_sequence_length(text, i);
        if (len > 0) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // U+FFFD in UTF-8. Only one byte is skipped, so a valid character right after a bad
            // byte is still found; two bad bytes in a row give two replacements.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out += '"';
}

namespace {

// depth is the level of v itself: its elements are indented one level deeper and its closing
// bracket returns to depth. With indent 2, `{"a":[1]}` puts "a" after two spaces, 1 after four and
// `]` after two. Indent 0 writes no whitespace between tokens. Each nesting level costs one
// recursive call.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            out += format_json_float(v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            append_json_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            // An empty container stays on one line even when indenting; the general path would put
            // a line break between its brackets.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                if (indent > 0) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent > 0) newline(depth + 1);
                append_json_string(out, it.key());
                out += indent > 0 ? ": " : ":";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

// The first line gets no indentation, so a value can be placed inside text already written at the
// given depth; only its later lines are indented from there.
void append_json(std::string& out, const Json& value, int indent, int depth) { write(out, value, indent, depth); }

std::string json_compact(const Json& value) {
    std::string out;
    write(out, value, 0, 0);
    return out;
}
std::string json_compact(const nlohmann::json& value) {
    std::string out;
    write(out, value, 0, 0);
    return out;
}
std::string json_pretty(const Json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}
std::string json_pretty(const nlohmann::json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}

}  // namespace velmora
