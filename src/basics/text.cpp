/*
 * Scans, measures, cuts and converts byte strings that are meant to be UTF-8 but may not be.
 * utf8_sequence_length() is the one full check of a sequence; validation, decoding, counting,
 * truncation and lossy conversion rest on it and differ in what they do when it returns 0. The
 * ASCII folding, trimming and number parsing work on single bytes and need no decoding. Nothing
 * here keeps state between calls.
 */
#include "basics/text.hpp"

#include <algorithm>

namespace velmora {

namespace {

// Bytes of the longest start of a well-formed sequence at bytes[i] (at least
// one): a cut-off sequence becomes one replacement character, as in the
// Unicode standard's recommended practice, rather than one per byte.
std::size_t invalid_subpart_length(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    // Bounds for the second byte alone, narrowed below for four lead bytes: after E0 and F0 a
    // lower byte would be an overlong form, after ED a higher one a surrogate, after F4 a higher
    // one a value above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    // For E2 82 41 this stops at 41 with n = 2, so the two cut-off bytes share one replacement and
    // the "A" is kept.
    while (n < len && i + n < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + n]);
        if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++n;
    }
    return n;
}

}  // namespace

// The caller must keep i below s.size(), as the first byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) { len = 2; min = 0x80; }
    else if ((b0 & 0xf0) == 0xe0) { len = 3; min = 0x800; }
    else if ((b0 & 0xf8) == 0xf0) { len = 4; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four.
    char32_t cp = b0 & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

char32_t next_utf8_scalar(std::string_view s, std::size_t& i) {
    std::size_t len = utf8_sequence_length(s, i);
    // Steps one byte, unlike utf8_lossy(): a cut-off E2 82 gives two U+FFFD here and one there.
    if (len == 0) {
        ++i;
        return 0xfffd;
    }
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = len == 1 ? b0 : (b0 & (0x7f >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return cp;
}

std::size_t count_lines(std::string_view text) {
    const auto ended = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" and "a\nb\n" both count 2, and an empty text counts 0.
    return ended + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The value is not checked, so the caller must pass a real scalar. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

namespace {

// Advances over one scalar, or over one byte when it is malformed.
std::size_t step(std::string_view s, std::size_t i) {
    std::size_t len = utf8_sequence_length(s, i);
    // Moves at least one byte even on malformed input, which is what ends the loops built on it.
    return i + (len == 0 ? 1 : len);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i = step(text, i)) ++n;
    return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t n = scalar_count(text);
    // The comparison also guards the unsigned subtraction, which would wrap for a text wider than
    // the column.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t n = scalar_count(text);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out.append(text);
    return out;
}

std::string truncate_scalars(std::string_view text, std::size_t width) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < width && i < text.size(); ++n) i = step(text, i);
    return std::string(text.substr(0, i));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out, and it exists because the text is longer than
    // max_bytes. With "é" (C3 A9) and a limit of 1 it is A9, so the cut moves back to 0 and the
    // result is empty.
    std::size_t cut = max_bytes;
    // Step back over continuation bytes so the cut lands on a boundary.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

namespace {

// Independent of the locale; bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    // Drops one sign only: "+" alone is then empty and "++1" fails at the second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
        // still fits and gives UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_subpart_length(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(kBlank);
    // An all-blank text ends here, so the search from the back is sure to find a byte.
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(kBlank);
    // The result is a view into the caller's bytes and lasts no longer than they do.
    return text.substr(first, last - first + 1);
}

}  // namespace velmora
