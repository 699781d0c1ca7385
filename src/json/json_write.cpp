#include "json/json_write.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "json/json_escape.hpp"
#include "json/json_out.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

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
    int exp10 = std::atoi(std::string(s.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // v = 0.digits * 10^kk
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;
    int k = kk - length;  // v = digits * 10^k
    if (v == 0) {
        out += "0.0";
        return out;
    }
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// What a byte needs inside a JSON string: 0 nothing, 1 a backslash and the
// letter kShortEscape gives, 2 the \u00XX form, 3 a UTF-8 check.
struct EscapeTable {
    unsigned char kind[256] = {};
    char letter[256] = {};
    constexpr EscapeTable() {
        // DEL is a control character like those below the space.
        for (int c = 0; c < 0x20; ++c) kind[c] = 2;
        kind[0x7f] = 2;
        for (int c = 0x80; c < 0x100; ++c) kind[c] = 3;
        const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                 {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
        for (const auto& p : pairs) {
            kind[static_cast<unsigned char>(p[0])] = 1;
            letter[static_cast<unsigned char>(p[0])] = p[1];
        }
    }
};
constexpr EscapeTable kEscapes;

// A mask whose lowest set bit lies in the first of the eight bytes (in
// memory order) that needs escaping: a control byte (DEL included), a
// quote, a backslash or anything at or above 0x80; zero when none does.
// Bits above the first such byte may be spurious.
static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest");
std::uint64_t special_bytes(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_bytes = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return (w & highs) | below_space | zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) |
           zero_bytes(w ^ (ones * 0x7f));
}

// The scalar of the well-formed `len`-byte sequence at `seq` when it is
// written as \uXXXX although JSON allows it raw, else 0: the C1 controls,
// which a terminal acts on, and every character visible_text escapes (the
// bidi controls, which reorder what a terminal shows; the line and
// paragraph separators, which end a line for some readers; the characters
// that show nothing). A JSON reader gets the same text back, a terminal
// shows none of them.
char32_t json_escaped_scalar(const char* seq, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    const auto b1 = static_cast<unsigned char>(seq[1]);
    char32_t cp = 0;
    if (len == 2) {
        cp = ((b0 & 0x1fu) << 6) | (b1 & 0x3fu);
        if (cp < 0xa0) return cp;
    } else if (len == 3) {
        cp = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (static_cast<unsigned char>(seq[2]) & 0x3fu);
    } else {
        // Only the tag characters, plane 14, are hidden outside the BMP.
        if (b0 != 0xf3 || b1 != 0xa0) return 0;
        cp = 0xe0000 | ((static_cast<unsigned char>(seq[2]) & 0x3fu) << 6) |
             (static_cast<unsigned char>(seq[3]) & 0x3fu);
    }
    return is_hidden_scalar(cp) ? cp : 0;
}

void append_u_escape(char*& p, unsigned unit) {
    static const char hex[] = "0123456789abcdef";
    p = std::copy_n("\\u", 2, p);
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = hex[(unit >> shift) & 0xf];
}

template <class Out>
void escape_json_string(Out& out, std::string_view text) {
    // Escaped through a local buffer appended in pieces: batch bodies are
    // long texts with a tab every few bytes, and one append per escape
    // would cost more than the escaping.
    // One pass of the loop writes at most 19 bytes: the eight-byte copy, or
    // up to seven plain bytes followed by a surrogate pair of two \uXXXX.
    constexpr std::size_t kMostPerStep = 19;
    char buf[4096];
    char* p = buf;
    char* const limit = buf + sizeof buf - kMostPerStep;
    const char* const s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (p > limit) {
            out.append(buf, p);
            p = buf;
        }
        if (i + 8 <= n) {
            // Eight bytes at a time up to the next one that needs escaping.
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            std::memcpy(p, &w, 8);
            const std::uint64_t special = special_bytes(w);
            if (special == 0) {
                p += 8;
                i += 8;
                continue;
            }
            const auto plain = static_cast<std::size_t>(__builtin_ctzll(special) >> 3);
            p += plain;
            i += plain;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (kEscapes.kind[c]) {
            case 0:
                *p++ = static_cast<char>(c);
                ++i;
                break;
            case 1:
                *p++ = '\\';
                *p++ = kEscapes.letter[c];
                ++i;
                break;
            case 2:
                append_u_escape(p, c);
                ++i;
                break;
            default: {
                // Copy a well-formed multi-byte sequence; replace anything else.
                const std::size_t len = utf8_sequence_length(text, i);
                if (const char32_t cp = len > 0 ? json_escaped_scalar(s + i, len) : 0) {
                    if (cp > 0xffff) {
                        append_u_escape(p, 0xd800 + ((cp - 0x10000) >> 10));
                        append_u_escape(p, 0xdc00 + ((cp - 0x10000) & 0x3ff));
                    } else {
                        append_u_escape(p, cp);
                    }
                    i += len;
                } else if (len > 0) {
                    p = std::copy_n(s + i, len, p);
                    i += len;
                } else {
                    p = std::copy_n("\xef\xbf\xbd", 3, p);
                    ++i;
                }
            }
        }
    }
    out.append(buf, p);
}

}  // namespace

void append_json_string_contents(std::string& out, std::string_view text) { escape_json_string(out, text); }

bool json_string_plain(std::string_view text) {
    for (char c : text)
        if (kEscapes.kind[static_cast<unsigned char>(c)] != 0) return false;
    return true;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_string_contents(out, text);
    out += '"';
}

void write_json_string(JsonOut& out, std::string_view text) {
    out += '"';
    escape_json_string(out, text);
    out += '"';
}

namespace {

template <class J>
void write(JsonOut& out, const J& v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.pad(static_cast<size_t>(indent * d));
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
            write_json_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                out.spill_if_full();
                if (out.stopped()) return;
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
                out.spill_if_full();
                if (out.stopped()) return;
                if (!first) out += ',';
                first = false;
                if (indent > 0) newline(depth + 1);
                write_json_string(out, it.key());
                out += indent > 0 ? ": " : ":";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out += '}';
            break;
        }
    }
}

template <class J>
std::string whole_json(const J& value, int indent) {
    std::string text;
    JsonOut out(text);
    write(out, value, indent, 0);
    return text;
}

}  // namespace

void append_json(std::string& out, const Json& value, int indent, int depth) {
    JsonOut into(out);
    write(into, value, indent, depth);
}

std::string json_compact(const Json& value) { return whole_json(value, 0); }
std::string json_compact(const nlohmann::json& value) { return whole_json(value, 0); }
std::string json_pretty(const Json& value) { return whole_json(value, 2); }
std::string json_pretty(const nlohmann::json& value) { return whole_json(value, 2); }

Status write_json_chunks(const Json& value, int indent, const std::function<Status(std::string_view)>& emit) {
    std::string held;
    held.reserve(kJsonChunkBytes + 4096);
    JsonOut out(held, &emit);
    write(out, value, indent, 0);
    out.spill();
    return out.status();
}

}  // namespace velmora
