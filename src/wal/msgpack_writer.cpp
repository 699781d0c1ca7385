/*
 * Encodes values as MessagePack, appending to one string with multi-byte numbers big-endian. The
 * json method walks a tree depth first and hands each node to the writer for its kind. Scalars and
 * strings are complete once written, but map and array append just a header: the caller must
 * follow map(n) with n key-value pairs and array(n) with n values, since no count is checked here.
 */
#include "wal/msgpack_writer.hpp"

#include <cstring>

namespace velmora {

// Takes the low `width` bytes of v, highest first: 0x1234 at width 2 gives 12 34. Dropping the
// higher bytes is what lets i64 pass sign-extended negatives.
void MsgpackWriter::be(std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) out_ += char((v >> (8 * k)) & 0xff);
}

void MsgpackWriter::map(std::uint32_t n) {
    if (n < 16) out_ += char(0x80 | n);
    else if (n <= 0xffff) { out_ += char(0xde); be(n, 2); }
    else { out_ += char(0xdf); be(n, 4); }
}

void MsgpackWriter::array(std::uint32_t n) {
    if (n < 16) out_ += char(0x90 | n);
    else if (n <= 0xffff) { out_ += char(0xdc); be(n, 2); }
    else { out_ += char(0xdd); be(n, 4); }
}

void MsgpackWriter::str(std::string_view s) {
    // The length counts bytes, not characters.
    std::uint64_t n = s.size();
    if (n < 32) out_ += char(0xa0 | n);
    else if (n <= 0xff) { out_ += char(0xd9); be(n, 1); }
    else if (n <= 0xffff) { out_ += char(0xda); be(n, 2); }
    else { out_ += char(0xdb); be(n, 4); }
    out_.append(s);
}

void MsgpackWriter::u64(std::uint64_t v) {
    if (v < 128) out_ += char(v);
    else if (v <= 0xff) { out_ += char(0xcc); be(v, 1); }
    else if (v <= 0xffff) { out_ += char(0xcd); be(v, 2); }
    else if (v <= 0xffffffffu) { out_ += char(0xce); be(v, 4); }
    else { out_ += char(0xcf); be(v, 8); }
}

void MsgpackWriter::i64(std::int64_t v) {
    if (v >= 0) return u64(std::uint64_t(v));
    // The low byte is already the one-byte form: -1 gives ff, -32 gives e0. From -33 down a type
    // byte is needed, so -33 becomes d0 df.
    if (v >= -32) out_ += char(v);
    else if (v >= INT8_MIN) { out_ += char(0xd0); be(std::uint64_t(v), 1); }
    else if (v >= INT16_MIN) { out_ += char(0xd1); be(std::uint64_t(v), 2); }
    else if (v >= INT32_MIN) { out_ += char(0xd2); be(std::uint64_t(v), 4); }
    else { out_ += char(0xd3); be(std::uint64_t(v), 8); }
}

void MsgpackWriter::f64(double v) {
    std::uint64_t bits;
    // Copies the bit pattern unconverted, so 1.0 becomes cb 3f f0 and six zero bytes.
    std::memcpy(&bits, &v, 8);
    out_ += char(0xcb);
    be(bits, 8);
}

void MsgpackWriter::nil() { out_ += char(0xc0); }

void MsgpackWriter::boolean(bool b) { out_ += char(b ? 0xc3 : 0xc2); }

void MsgpackWriter::json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: nil(); break;
        case Json::value_t::boolean: boolean(value.get<bool>()); break;
        case Json::value_t::number_unsigned: u64(value.get<std::uint64_t>()); break;
        case Json::value_t::number_integer: i64(value.get<std::int64_t>()); break;
        case Json::value_t::number_float: f64(value.get<double>()); break;
        case Json::value_t::string: str(value.get_ref<const std::string&>()); break;
        case Json::value_t::array:
            array(std::uint32_t(value.size()));
            for (const auto& e : value) json(e);
            break;
        case Json::value_t::object:
            map(std::uint32_t(value.size()));
            for (const auto& [k, v] : value.items()) {
                str(k);
                json(v);
            }
            break;
        default: nil(); break;  // binary values never come from our decoder
    }
}

}  // namespace velmora
