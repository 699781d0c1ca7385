#pragma once
// Value and level encodings of Parquet pages: the RLE / bit-packed hybrid,
// delta encodings and byte-stream split, plus the encoders the writer uses.
// Decoders throw ParquetError on malformed input and never read past the
// buffer they are given.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::formats {

// Bits needed for values 0..max_value.
int bit_width_for(uint64_t max_value);

// Streaming decoder of the RLE / bit-packed hybrid (levels, dictionary
// indices, RLE booleans).
class RleDecoder {
public:
    RleDecoder() = default;
    RleDecoder(const uint8_t* data, size_t size, int bit_width);
    // Decodes up to n values; returns how many were available.
    size_t get(uint32_t* out, size_t n);
    size_t get(int16_t* out, size_t n);
    // Reads up to n values as bytes saying whether each equals `match` (into
    // `out` unless it is null) and returns how many were read; `matches`
    // gets how many equalled it. A run costs one fill, not a value each.
    size_t get_matches(uint32_t match, uint8_t* out, size_t n, size_t& matches);

    // The input not read yet.
    const uint8_t* rest() const { return p_; }
    size_t rest_size() const { return size_t(end_ - p_); }
    // Goes on reading from `to`, a copy of rest().
    void moved_to(const uint8_t* to) {
        end_ = to + (end_ - p_);
        p_ = to;
    }

private:
    bool next_run();
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    int bit_width_ = 0;
    uint32_t rle_value_ = 0;
    uint64_t rle_left_ = 0;
    uint64_t packed_left_ = 0;  // values left in the current bit-packed run
    uint32_t group_[8];
    int group_pos_ = 8;
};

// The deprecated BIT_PACKED level encoding: values packed most significant
// bit first, with no run headers.
void decode_bit_packed_msb(const uint8_t* data, size_t size, int bit_width, int16_t* out, size_t n);

// Unpacks `n` values of `bit_width` bits (least significant bit first).
// `data` must hold at least ceil(n * bit_width / 8) bytes.
void unpack_bits(const uint8_t* data, int bit_width, uint64_t* out, size_t n);
void unpack_bits32(const uint8_t* data, int bit_width, uint32_t* out, size_t n);

// DELTA_BINARY_PACKED: decodes up to `max_values` values into `out` and
// returns the number of bytes consumed.
size_t decode_delta_binary_packed(const uint8_t* data, size_t size, size_t max_values,
                                  std::vector<int64_t>& out);

// Byte arrays decoded into one buffer with offsets (offsets.size() = n + 1).
struct ByteArrays {
    std::vector<int64_t> offsets{0};
    std::vector<uint8_t> bytes;
    size_t size() const { return offsets.size() - 1; }
};

void decode_delta_length_byte_array(const uint8_t* data, size_t size, size_t num_values,
                                    ByteArrays& out);
void decode_delta_byte_array(const uint8_t* data, size_t size, size_t num_values, ByteArrays& out);
// Values of `width` bytes split into `width` streams; out gets n * width bytes.
void decode_byte_stream_split(const uint8_t* data, size_t size, size_t width, size_t n, uint8_t* out);

// RLE / bit-packed hybrid encoder.
class RleEncoder {
public:
    explicit RleEncoder(int bit_width) : bit_width_(bit_width) {}
    void put(uint32_t value);
    // The same as `count` calls of put(value).
    void put_repeated(uint32_t value, uint64_t count) {
        if (count == 0) return;
        put(value);
        run_count_ += count - 1;
    }
    // Ends the stream and returns the encoded bytes (without a length prefix).
    std::vector<uint8_t> finish();

private:
    void end_run();
    void flush_literals(bool final);
    void write_rle(uint32_t value, uint64_t count);
    void write_varint(uint64_t v);
    int bit_width_;
    std::vector<uint32_t> literals_;
    uint32_t run_value_ = 0;
    uint64_t run_count_ = 0;
    std::vector<uint8_t> out_;
};

}  // namespace velmora::formats
