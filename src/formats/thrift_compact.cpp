/*
 * Turns bytes into Thrift compact values and back, one field at a time. Field ids are stored as
 * steps from the previous id in the same struct, so reader and writer both keep the last id and a
 * stack of the outer structs' ids, and begin_struct and end_struct must be paired around the
 * fields. Callers of the reader loop on next_field, then read the value by its type or pass the
 * type to skip. Bad input ends in fail, which must not return, since several functions have no
 * value to give after it.
 */
#include "formats/thrift_compact.hpp"

#include <cstring>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {
// Deep enough for any real footer; a bound so hostile input cannot recurse
// without limit.
constexpr int kMaxStructDepth = 64;
}  // namespace

// Saves the outer struct's last id and restarts at 0, because the first field of a nested struct
// counts from 0.
void ThriftReader::begin_struct() {
    if (++depth_ > kMaxStructDepth) fail("Thrift metadata nested too deeply");
    last_ids_.push_back(last_id_);
    last_id_ = 0;
}

// Restores the outer id, so the next field there resolves its step correctly. An empty stack gives
// 0.
void ThriftReader::end_struct() {
    --depth_;
    last_id_ = last_ids_.empty() ? 0 : last_ids_.back();
    if (!last_ids_.empty()) last_ids_.pop_back();
}

// The low four bits hold the type and the high four the id step. After id 1, byte 0x25 means type
// 5 and id 3. A zero step means the full id follows as a zigzag varint. At the stop byte id is
// left unset.
bool ThriftReader::next_field(int& type, int16_t& id) {
    if (p_ >= end_) fail("Thrift metadata truncated");
    uint8_t b = *p_++;
    type = b & 0x0f;
    if (type == ttype::Stop) return false;
    int delta = b >> 4;
    if (delta) {
        id = int16_t(last_id_ + delta);
    } else {
        id = int16_t(read_varint_zigzag());
    }
    last_id_ = id;
    return true;
}

// Seven bits a byte, lowest group first, the top bit marking that more follow: 0xAC 0x02 gives 44
// + (2 << 7) = 300. Shifts run from 0 to 63, so ten bytes at most.
uint64_t ThriftReader::read_varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p_ >= end_) fail("Thrift metadata truncated");
        uint8_t b = *p_++;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    fail("Thrift varint too long");
}

int64_t ThriftReader::read_varint_zigzag() {
    uint64_t v = read_varint();
    // Undoes zigzag, where the low bit carries the sign: 0, 1, 2, 3 become 0, -1, 1, -2.
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

bool ThriftReader::read_bool(int field_type) {
    if (field_type == ttype::True) return true;
    if (field_type == ttype::False) return false;
    fail("Thrift field is not a bool");
}

int8_t ThriftReader::read_byte() {
    if (p_ >= end_) fail("Thrift metadata truncated");
    return int8_t(*p_++);
}

double ThriftReader::read_double() {
    if (end_ - p_ < 8) fail("Thrift metadata truncated");
    double d;
    std::memcpy(&d, p_, 8);
    p_ += 8;
    return d;
}

// The view points into the reader's input, so that buffer must outlive it.
std::string_view ThriftReader::read_binary() {
    uint64_t n = read_varint();
    // Comparing with the bytes left, not adding n to p_, keeps a huge length from overflowing the
    // pointer.
    if (n > uint64_t(end_ - p_)) fail("Thrift metadata truncated");
    std::string_view v(reinterpret_cast<const char*>(p_), size_t(n));
    p_ += n;
    return v;
}

void ThriftReader::read_list_header(int& elem_type, uint32_t& count) {
    if (p_ >= end_) fail("Thrift metadata truncated");
    uint8_t b = *p_++;
    elem_type = b & 0x0f;
    uint64_t n = b >> 4;
    // Counts up to 14 sit in the high bits; 15 there says the real count follows as a varint.
    if (n == 15) n = read_varint();
    // Every element takes at least one byte except bools packed in the
    // header type, so a count beyond the remaining bytes is corrupt.
    if (n > uint64_t(end_ - p_)) fail("Thrift list longer than its metadata");
    count = uint32_t(n);
}

void ThriftReader::skip(int type) {
    switch (type) {
        case ttype::True:
        case ttype::False:
            return;
        case ttype::Byte:
            read_byte();
            return;
        case ttype::I16:
        case ttype::I32:
        case ttype::I64:
            // The integer types share the varint form, so the value need not be decoded.
            read_varint();
            return;
        case ttype::Double:
            read_double();
            return;
        case ttype::Binary:
            read_binary();
            return;
        case ttype::List:
        case ttype::Set: {
            int et;
            uint32_t n;
            read_list_header(et, n);
            // Lists within lists recurse without begin_struct, so they count towards the same
            // depth limit here.
            if (++depth_ > kMaxStructDepth) fail("Thrift metadata nested too deeply");
            for (uint32_t i = 0; i < n; ++i) {
                // As a list element a bool takes a byte of its own, unlike a struct field, whose
                // value is in its type.
                if (et == ttype::True || et == ttype::False) read_byte();
                else skip(et);
            }
            --depth_;
            return;
        }
        case ttype::Map: {
            uint64_t n = read_varint();
            // An empty map is just its zero count, with no key and value type byte after it.
            if (n == 0) return;
            if (n > uint64_t(end_ - p_)) fail("Thrift map longer than its metadata");
            uint8_t kv = uint8_t(read_byte());
            if (++depth_ > kMaxStructDepth) fail("Thrift metadata nested too deeply");
            for (uint64_t i = 0; i < n; ++i) {
                int kt = kv >> 4, vt = kv & 0x0f;
                if (kt == ttype::True || kt == ttype::False) read_byte(); else skip(kt);
                if (vt == ttype::True || vt == ttype::False) read_byte(); else skip(vt);
            }
            --depth_;
            return;
        }
        case ttype::Struct: {
            begin_struct();
            int t;
            int16_t id;
            while (next_field(t, id)) skip(t);
            end_struct();
            return;
        }
        default:
            fail("Thrift metadata has an unknown field type");
    }
}

void ThriftWriter::begin_struct() {
    last_ids_.push_back(last_id_);
    last_id_ = 0;
}

// Needs a matching begin_struct, since back() on an empty stack is undefined.
void ThriftWriter::end_struct() {
    out_.push_back(0);
    last_id_ = last_ids_.back();
    last_ids_.pop_back();
}

void ThriftWriter::field_header(int type, int16_t id) {
    int delta = id - last_id_;
    // Steps of 1 to 15 fit beside the type. From id 1 to 3 with type 5 gives 0x25; from 1 to 20
    // gives 0x05, then 20 in zigzag, 0x28. Falling or repeated ids take the long form too.
    if (delta > 0 && delta <= 15) {
        out_.push_back(uint8_t((delta << 4) | type));
    } else {
        out_.push_back(uint8_t(type));
        zigzag(id);
    }
    last_id_ = id;
}

void ThriftWriter::varint(uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits, so 300 is written as 0xAC, then 0x02.
        out_.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out_.push_back(uint8_t(v));
}

void ThriftWriter::binary(std::string_view v) {
    varint(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
}

void ThriftWriter::field_i32(int16_t id, int32_t v) {
    field_header(ttype::I32, id);
    zigzag(v);
}

void ThriftWriter::field_i64(int16_t id, int64_t v) {
    field_header(ttype::I64, id);
    zigzag(v);
}

void ThriftWriter::field_bool(int16_t id, bool v) { field_header(v ? ttype::True : ttype::False, id); }

void ThriftWriter::field_binary(int16_t id, std::string_view v) {
    field_header(ttype::Binary, id);
    binary(v);
}

void ThriftWriter::list_header(int elem_type, uint32_t count) {
    // 15 is kept as the marker for a varint count, so 14 is the largest short count.
    if (count < 15) {
        out_.push_back(uint8_t((count << 4) | elem_type));
    } else {
        out_.push_back(uint8_t(0xf0 | elem_type));
        varint(count);
    }
}

void ThriftWriter::field_list_header(int16_t id, int elem_type, uint32_t count) {
    field_header(ttype::List, id);
    list_header(elem_type, count);
}

}  // namespace velmora::formats
