#pragma once
// The Thrift compact protocol, which Parquet uses for its footer and page
// headers: a pull reader that can skip anything it does not know, and a
// writer for the structures we emit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::formats {

namespace ttype {
inline constexpr int Stop = 0, True = 1, False = 2, Byte = 3, I16 = 4, I32 = 5, I64 = 6,
                     Double = 7, Binary = 8, List = 9, Set = 10, Map = 11, Struct = 12;
}

class ThriftReader {
public:
    ThriftReader(const uint8_t* data, size_t size) : p_(data), begin_(data), end_(data + size) {}

    // Next field of the current struct; false at its end. Struct nesting is
    // tracked by begin_struct/end_struct so field ids can be delta-coded.
    bool next_field(int& type, int16_t& id);
    void begin_struct();
    void end_struct();

    bool read_bool(int field_type);  // a bool field's value sits in its type
    int64_t read_varint_zigzag();
    uint64_t read_varint();
    int32_t read_i32() { return int32_t(read_varint_zigzag()); }
    int64_t read_i64() { return read_varint_zigzag(); }
    int8_t read_byte();
    double read_double();
    std::string_view read_binary();
    std::string read_string() { return std::string(read_binary()); }
    // A list or set header: element type and count.
    void read_list_header(int& elem_type, uint32_t& count);
    void skip(int type);

    size_t position() const { return size_t(p_ - begin_); }
    size_t remaining() const { return size_t(end_ - p_); }

private:
    const uint8_t* p_;
    const uint8_t* begin_;
    const uint8_t* end_;
    std::vector<int16_t> last_ids_;
    int16_t last_id_ = 0;
    int depth_ = 0;
};

class ThriftWriter {
public:
    void begin_struct();
    void end_struct();  // writes the stop byte
    void field_header(int type, int16_t id);
    void field_i32(int16_t id, int32_t v);
    void field_i64(int16_t id, int64_t v);
    void field_bool(int16_t id, bool v);
    void field_binary(int16_t id, std::string_view v);
    void field_list_header(int16_t id, int elem_type, uint32_t count);
    void field_struct(int16_t id) { field_header(ttype::Struct, id); begin_struct(); }
    void list_header(int elem_type, uint32_t count);
    void varint(uint64_t v);
    void zigzag(int64_t v) { varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
    void binary(std::string_view v);

    std::vector<uint8_t>& bytes() { return out_; }

private:
    std::vector<uint8_t> out_;
    std::vector<int16_t> last_ids_;
    int16_t last_id_ = 0;
};

}  // namespace velmora::formats
