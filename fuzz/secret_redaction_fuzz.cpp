// Feeds a credential and a text from outside to the redaction, which reads
// the text as it is and through up to three layers of percent and JSON
// escapes: whatever the bytes, it ends, in time linear in the text; an empty
// credential changes nothing; a long credential (one that cannot hide
// inside the marker put in its place) never survives as itself; and the
// credential planted in the text, encoded in up to three nested layers of
// those escapes, never survives.
//
// Input: one byte giving the credential's length (mod 32), one byte saying
// how it is planted, the credential, then the text.
//
// The planting byte: bits 0-1 the number of layers (0 to 3); bits 2-4 the
// kind of each layer, innermost first (0: percent-encoding, 1: JSON string
// escapes); bit 5 upper- or lower-case hex; bit 6 which letters and digits
// a layer escapes too (every other one, starting with the first or the
// second); bit 7 the text repeated to 16 KiB first, so that a time that is
// not linear in the text shows as a time-out. A layer always escapes "%" and
// "\" (as an encoder does, so that undoing it gives back what it encoded)
// and every other character that is not a letter or digit, each of its own
// way: "%XX"; "\\", "\"", "\/", "\n" and the like, "\u00XX", a surrogate
// pair for a character beyond the first plane. The planted text stands
// between two blanks, as in "key: ENCODED here".
//
// A long credential is also planted in base64 (the alphabet and the byte
// offset, 0 to 2, picked by the text's length) inside a longer text made of
// the text's first bytes, the credential and the bytes after them: the
// stretch of characters that depends on the credential alone never
// survives; nor when that base64 is broken into pieces by each kind of
// separator a reply may hold (line ends written every way, indentation,
// MIME folding, tabs, blank lines, "<br>", "</br>" and "<wbr>" tags written
// every way, ">" and "<" in their quoted values among them, U+2028, U+2029
// and the other White_Space and invisible format characters, HTML character
// references to them, blanks between groups of four letters), the first
// break at any place; the base64 stands amid at most 256 bytes of the text
// on either side.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "secrets/secret_redaction.hpp"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hex_escape(unsigned v, int digits, const char* hex) {
    std::string out;
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xf];
    return out;
}

// Length of a well-formed UTF-8 sequence at `i` and its scalar, else 0.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    cp = b0 & (0x7fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

std::string percent_layer(std::string_view in, const char* hex, bool odd) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (alnum(c) && (i % 2 == 1) != odd)
            out += static_cast<char>(c);
        else
            out += "%" + hex_escape(c, 2, hex);
    }
    return out;
}

std::string json_layer(std::string_view in, const char* hex, bool odd) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp = 0;
        if (c >= 0x80) {
            const std::size_t len = utf8_at(in, i, cp);
            // A byte that is no character has no JSON escape: it stays.
            if (len == 0) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += "\\u" + hex_escape(0xd800 + (cp >> 10), 4, hex) + "\\u" + hex_escape(0xdc00 + (cp & 0x3ff), 4, hex);
            } else {
                out += "\\u" + hex_escape(cp, 4, hex);
            }
            i += len;
            continue;
        }
        const bool own = (i % 2 == 1) != odd;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '/': out += own ? "\\/" : "\\u002f"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (alnum(c) && own)
                    out += static_cast<char>(c);
                else
                    out += "\\u" + hex_escape(c, 4, hex);
        }
        ++i;
    }
    return out;
}

std::string base64_of(std::string_view in, bool url_safe) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        if (url_safe && c == '+') c = '-';
        if (url_safe && c == '/') c = '_';
    }
    return out;
}

// `text` with each `gap` in it left out (not those that leaving out others
// brings together), in one pass: erased one at a time, a long text of gaps
// would take the target a time square in its length, and a time-out would
// show that instead of the redaction's.
std::string without_each(std::string_view text, std::string_view gap) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(gap); at != std::string_view::npos; at = text.find(gap, from)) {
        out.append(text.substr(from, at - from));
        from = at + gap.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string planted(std::string_view secret, unsigned how) {
    const char* hex = (how & 0x20) != 0 ? kHexUpper : kHexLower;
    const bool odd = (how & 0x40) != 0;
    std::string text(secret);
    const unsigned layers = how & 3;
    for (unsigned layer = 0; layer < layers; ++layer)
        text = ((how >> (2 + layer)) & 1) != 0 ? json_layer(text, hex, odd) : percent_layer(text, hex, odd);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned how = data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t n = std::min<std::size_t>(data[0] % 32, bytes.size());
    const std::string secret(bytes.substr(0, n));
    std::string text(bytes.substr(n));
    if ((how & 0x80) != 0 && !text.empty())
        while (text.size() < 16 * 1024) text += text;
    const std::string secrets[] = {secret};

    const std::string out = velmora::redact_secrets_in(text, secrets);
    if (secret.empty() && out != text) std::abort();
    const bool marks_safe = secret.find_first_of("<>") == std::string::npos;
    if (secret.size() >= velmora::kSecretMatchedInsideWords && marks_safe && out.find(secret) != std::string::npos)
        std::abort();
    if (secret.empty() || !marks_safe) return 0;

    // Planted between two blanks in the middle of the text, in its layers.
    const std::string encoded = " " + planted(secret, how) + " ";
    const std::size_t half = text.size() / 2;
    const std::string with = text.substr(0, half) + encoded + text.substr(half);
    const std::string redacted = velmora::redact_secrets_in(with, secrets);
    if (redacted.find(encoded) != std::string::npos) std::abort();
    if (secret.size() >= velmora::kSecretMatchedInsideWords && redacted.find(secret) != std::string::npos)
        std::abort();

    if (secret.size() < velmora::kSecretMatchedInsideWords) return 0;
    const std::size_t skip = text.size() % 3;
    const std::string inner = text.substr(0, skip) + secret + text.substr(skip, 4);
    const std::string encoded64 = base64_of(inner, (text.size() / 3) % 2 == 1);
    const std::size_t first = (8 * skip + 5) / 6;
    const std::string stretch = encoded64.substr(first, 8 * (skip + secret.size()) / 6 - first);
    // The base64 amid at most kContext bytes of the text on either side, as
    // each separator below: the whole text's time was weighed above, and
    // forty redactions of 16 KiB would take seconds under the sanitizers.
    constexpr std::size_t kContext = 256;
    const std::string before_key = text.substr(half - std::min(half, kContext), std::min(half, kContext));
    const std::string after_key = text.substr(half, kContext);
    const std::string with64 = before_key + " " + encoded64 + " " + after_key;
    if (velmora::redact_secrets_in(with64, secrets).find(stretch) != std::string::npos) std::abort();

    // The same base64 broken into pieces, as MIME (76) or PEM (64) writes
    // it or in groups of four, by each kind of separator in turn, the first
    // break at any place: read with every separator left out, what stays
    // never holds the stretch.
    static const char* const kSeparators[] = {
        "\n", "\r\n", "\n    ", "\t", "\r", "\n\n", "\r\r\n", "\r\n ", "<br>\n", "<br>",
        "\u2028", "\u2029", " ", " \t<br>\u2029\r\n\f\v ",
        "<br/>", "<BR />", "<br class=\"x\">\n", "<wbr>", "<br title='>'>", "<br title=\"a<b\">",
        "<wbr data-x='a>b'>", "<br a<b>", "</br>", "</BR >\n", "\u0085", "\u00a0", "\u2003", "\u3000", "\u200b",
        "\u00ad\ufeff\u2060", "&nbsp;", "&shy;", "&#160;", "&#x000A0;", "&#0010;", "&NewLine;", "&#x2028;",
    };
    const std::size_t widths[] = {76, 64, 4};
    const std::size_t width = widths[(text.size() / 6) % 3];
    for (const char* separator : kSeparators) {
        std::string pieces;
        for (std::size_t at = 0, piece = 1 + text.size() % width; at < encoded64.size(); at += piece, piece = width)
            pieces += encoded64.substr(at, piece) + separator;
        std::string joined = velmora::redact_secrets_in(before_key + " " + pieces + after_key, secrets);
        for (const std::string_view gap : {std::string_view(separator), std::string_view("<br>"),
                                           std::string_view("\u2028"), std::string_view("\u2029"),
                                           std::string_view(" "), std::string_view("\t"), std::string_view("\r"),
                                           std::string_view("\n"), std::string_view("\f"), std::string_view("\v")})
            joined = without_each(joined, gap);
        if (joined.find(stretch) != std::string::npos) std::abort();
    }
    return 0;
}
