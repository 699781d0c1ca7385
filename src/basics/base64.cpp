/*
 * Converts between bytes and base64 text, treating three bytes as a 24-bit number read as four
 * 6-bit letters. The decoders look letters up in tables built at compile time. The strict one
 * accepts a single spelling of each byte string, in the standard alphabet with full padding; the
 * lenient one takes either alphabet and skips padding and line breaks.
 */
#include "basics/base64.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace velmora {

namespace {

constexpr char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte as a letter of the given alphabets, -1 for none.
using SextetTable = std::array<std::int8_t, 256>;

// Alphabets may share a table because they agree on their common letters: '+' and '-' both map to
// 62, '/' and '_' to 63. Stopping at 64 leaves out the string's terminating null.
constexpr SextetTable sextet_table(std::initializer_list<const char*> alphabets) {
    SextetTable table{};
    for (auto& entry : table) entry = -1;
    for (const char* alphabet : alphabets) {
        for (int v = 0; v < 64; ++v) table[static_cast<unsigned char>(alphabet[v])] = static_cast<std::int8_t>(v);
    }
    return table;
}

constexpr SextetTable kStandardSextets = sextet_table({kBase64Standard});

// The cast matters where char is signed: a byte of 0x80 or more would otherwise give a negative
// index.
int sextet_in(const SextetTable& table, char c) { return table[static_cast<unsigned char>(c)]; }

}  // namespace

constexpr SextetTable detail::kBase64EitherSextets = sextet_table({kBase64Standard, kBase64UrlSafe});

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* letters = alphabet == Base64Alphabet::UrlSafe ? kBase64UrlSafe : kBase64Standard;
    const bool padded = padding == Base64Padding::Padded;
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 letters; unpadded output uses only 6 of
    // them.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += letters[(n >> 18) & 63];
        out += letters[(n >> 12) & 63];
        out += letters[(n >> 6) & 63];
        out += letters[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two letters, the second ending in four zero bits: "M" becomes "TQ==".
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += letters[(n >> 18) & 63];
        out += letters[(n >> 12) & 63];
        if (padded) out += "==";
    } else if (rest == 2) {
        // Two bytes fill three letters, the last ending in two zero bits: "Ma" becomes "TWE=".
        const std::uint32_t n =
            (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += letters[(n >> 18) & 63];
        out += letters[(n >> 12) & 63];
        out += letters[(n >> 6) & 63];
        if (padded) out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
    // Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::array<int, 4> s{};
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; anywhere else '=' is
            // refused.
            if (c == '=' && last && k >= 2) {
                s[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            s[k] = sextet_in(kStandardSextets, c);
            if (s[k] < 0) return std::nullopt;
        }
        // For "QR==" the mask below is 0xFFFF and R (17) leaves 0x1000 under it, so the text is
        // refused; Q (16) leaves nothing there.
        const std::uint32_t n = (std::uint32_t(s[0]) << 18) | (std::uint32_t(s[1]) << 12) | (std::uint32_t(s[2]) << 6) |
                                std::uint32_t(s[3]);
        // The bits of the last letter that fill no byte: set, they would give
        // the same bytes a second spelling ("QR==" beside "QQ==").
        if (n & ((1u << (8 * pad)) - 1u)) return std::nullopt;
        out += char((n >> 16) & 0xFF);
        if (pad < 2) out += char((n >> 8) & 0xFF);
        if (pad < 1) out += char(n & 0xFF);
    }
    return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        const int v = sextet_in(detail::kBase64EitherSextets, c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared but shift out at the top; at most 12 are pending at once,
        // well within 32.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    // Leftover bits are dropped unchecked: "QR" gives the same byte as "QQ", and a lone "Q" gives
    // an empty string.
    return out;
}

}  // namespace velmora
