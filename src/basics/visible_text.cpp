#include "basics/visible_text.hpp"

#include "basics/text.hpp"

namespace velmora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned value) {
    out += "\\x";
    out += kHex[(value >> 4) & 0xf];
    out += kHex[value & 0xf];
}

void append_scalar_escape(std::string& out, char32_t cp) {
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (static_cast<unsigned>(cp) >> shift) & 0xf;
        if (leading && digit == 0 && shift > 0) continue;
        leading = false;
        out += kHex[digit];
    }
    out += '}';
}

struct ScalarRange {
    char32_t first;
    char32_t last;
};

// Marks and overrides that reorder what follows them on the screen.
constexpr ScalarRange kBidiControls[] = {
    {0x061c, 0x061c}, {0x200e, 0x200f}, {0x202a, 0x202e}, {0x2066, 0x2069},
};

// Characters that take no room or show as blank although they are not
// spaces: soft hyphen, Hangul fillers, zero-width space and joiners, the
// line and paragraph separators, word joiner and invisible operators, the
// byte order mark, and the tag characters.
constexpr ScalarRange kInvisibleScalars[] = {
    {0x00ad, 0x00ad}, {0x115f, 0x1160}, {0x200b, 0x200d}, {0x2028, 0x2029}, {0x2060, 0x2064},
    {0x3164, 0x3164}, {0xfeff, 0xfeff}, {0xffa0, 0xffa0}, {0xe0000, 0xe007f},
};

template <std::size_t N>
bool in_ranges(const ScalarRange (&ranges)[N], char32_t cp) {
    for (const ScalarRange& r : ranges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

// True for the bytes that may need work: controls, DEL and anything outside
// ASCII (a C1 control, a bidi control or a malformed sequence hides there).
bool needs_look(unsigned char b) { return b < 0x20 || b >= 0x7f; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Bytes of the piece of shown text at i that a cut must keep whole: one of
// visible_text's escapes, else one character (a malformed byte alone).
std::size_t piece_length(std::string_view s, std::size_t i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
        const char kind = s[i + 1];
        if (kind == 'n' || kind == 'r' || kind == 't') return 2;
        if (kind == 'x' && i + 3 < s.size() && is_lower_hex(s[i + 2]) && is_lower_hex(s[i + 3])) return 4;
        if (kind == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
            std::size_t j = i + 3;
            while (j < s.size() && j < i + 9 && is_lower_hex(s[j])) ++j;
            if (j > i + 3 && j < s.size() && s[j] == '}') return j + 1 - i;
        }
    }
    const std::size_t len = utf8_sequence_length(s, i);
    return len == 0 ? 1 : len;
}

}  // namespace

bool is_bidi_control(char32_t cp) { return in_ranges(kBidiControls, cp); }

bool is_hidden_scalar(char32_t cp) { return is_bidi_control(cp) || in_ranges(kInvisibleScalars, cp); }

namespace {

std::string escape_for_terminal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !needs_look(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return std::string(text);  // the usual case: plain printable ASCII
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 8);
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (b < 0x20 || b == 0x7f) {
                        append_hex_escape(out, b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            append_hex_escape(out, b);
            ++i;
            continue;
        }
        std::size_t j = i;
        const char32_t cp = next_utf8_scalar(text, j);
        if (cp >= 0x80 && cp < 0xa0) {
            append_hex_escape(out, static_cast<unsigned>(cp));
        } else if (is_hidden_scalar(cp)) {
            append_scalar_escape(out, cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string visible_text(std::string_view text) { return escape_for_terminal(text); }

std::string_view visible_prefix_scalars(std::string_view shown, std::size_t width) {
    std::size_t end = 0;
    for (std::size_t used = 0; end < shown.size();) {
        const std::size_t len = piece_length(shown, end);
        // An escape is ASCII, one scalar per byte; a character is one scalar.
        const std::size_t scalars = shown[end] == '\\' ? len : 1;
        if (used + scalars > width) break;
        used += scalars;
        end += len;
    }
    return shown.substr(0, end);
}

std::string_view visible_prefix_bytes(std::string_view shown, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < shown.size()) {
        const std::size_t len = piece_length(shown, end);
        if (end + len > max_bytes) break;
        end += len;
    }
    return shown.substr(0, end);
}

}  // namespace velmora
