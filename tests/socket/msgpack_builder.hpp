#pragma once
// Builds MessagePack payloads for the socket and log tests, entry by entry,
// so a test can write duplicate keys, odd markers and broken tails.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace velmora::testing {

class Pack {
public:
    Pack() : pk_(buf_) {}
    Pack& map(std::uint32_t n) { pk_.pack_map(n); return *this; }
    Pack& array(std::uint32_t n) { pk_.pack_array(n); return *this; }
    Pack& str(std::string_view s) { pk_.pack_str(std::uint32_t(s.size())); pk_.pack_str_body(s.data(), std::uint32_t(s.size())); return *this; }
    Pack& u(std::uint64_t v) { pk_.pack_uint64(v); return *this; }
    Pack& i(std::int64_t v) { pk_.pack_int64(v); return *this; }
    // Always the float markers: the codec's packer writes integral floats
    // as integers, which is not what these tests want to send.
    Pack& f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        char b[9] = {char(0xcb)};
        for (int k = 0; k < 8; ++k) b[1 + k] = char(bits >> (56 - 8 * k));
        buf_.write(b, 9);
        return *this;
    }
    Pack& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        char b[5] = {char(0xca)};
        for (int k = 0; k < 4; ++k) b[1 + k] = char(bits >> (24 - 8 * k));
        buf_.write(b, 5);
        return *this;
    }
    Pack& nil() { pk_.pack_nil(); return *this; }
    Pack& boolean(bool b) { b ? pk_.pack_true() : pk_.pack_false(); return *this; }
    Pack& bin(std::string_view s) { pk_.pack_bin(std::uint32_t(s.size())); pk_.pack_bin_body(s.data(), std::uint32_t(s.size())); return *this; }
    Pack& raw(std::string_view bytes) { buf_.write(bytes.data(), bytes.size()); return *this; }
    std::string bytes() const { return std::string(buf_.data(), buf_.size()); }

private:
    msgpack::sbuffer buf_;
    msgpack::packer<msgpack::sbuffer> pk_;
};

// A frame: 4-byte big-endian length, then the payload.
inline std::string frame(std::string_view payload) {
    std::uint32_t n = std::uint32_t(payload.size());
    std::string out;
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    out += payload;
    return out;
}

}  // namespace velmora::testing
