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
    // The same, where `size` bytes (rest() and what follows it) are there,
    // and more to come when `more`: a run cut by the end of those is then
    // left for the next call rather than read as the last.
    void resume(const uint8_t* to, size_t size, bool more) {
        p_ = to;
        end_ = to + size;
        more_ = more;
    }

private:
    bool next_run();
    bool more_ = false;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    int bit_width_ = 0;
    uint32_t rle_value_ = 0;
    uint64_t rle_left_ = 0;
    uint64_t packed_left_ = 0;  // values left in the current bit-packed run
    uint32_t group_[8];
    int group_pos_ = 8;
};

// Repetition or definition levels read as they are consumed: the hybrid
// encoding, or the deprecated BIT_PACKED one (values packed most significant
// bit first, with no run headers).
class LevelDecoder {
public:
    LevelDecoder() = default;
    static LevelDecoder hybrid(const uint8_t* data, size_t size, int bit_width);
    static LevelDecoder bit_packed(const uint8_t* data, size_t size, int bit_width);
    // Decodes up to n levels; returns how many were available.
    size_t get(int16_t* out, size_t n);
    // Of the next n levels, how many equal `match`, without moving on; fewer
    // than n levels read leaves `read` short.
    size_t count(int16_t match, size_t n, size_t& read) const;

    const uint8_t* rest() const { return packed_ ? p_ : rle_.rest(); }
    size_t rest_size() const { return packed_ ? size_t(end_ - p_) : rle_.rest_size(); }
    void moved_to(const uint8_t* to);

private:
    bool packed_ = false;
    RleDecoder rle_;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    int bit_width_ = 0;
    unsigned bit_ = 0;  // within *p_
};

// Unpacks `n` values of `bit_width` bits (least significant bit first).
// `data` must hold at least ceil(n * bit_width / 8) bytes.
void unpack_bits(const uint8_t* data, int bit_width, uint64_t* out, size_t n);
void unpack_bits32(const uint8_t* data, int bit_width, uint32_t* out, size_t n);

// A run of bytes in place.
struct BytesView {
    const uint8_t* data;
    size_t size;
};

// Byte arrays decoded into one buffer with offsets (offsets.size() = n + 1).
struct ByteArrays {
    std::vector<int64_t> offsets{0};
    std::vector<uint8_t> bytes;
    size_t size() const { return offsets.size() - 1; }
};

// DELTA_BINARY_PACKED, decoded as it is read: a page's values are handed out
// a batch at a time, never held whole. The input is read through one
// position (widths of the current block are kept aside), so what is left
// of it can be moved like RleDecoder's.
class DeltaDecoder {
public:
    DeltaDecoder() = default;
    // Reads the header; throws on a malformed one or one claiming more than
    // `max_values` values.
    DeltaDecoder(const uint8_t* data, size_t size, size_t max_values);
    // Values the header announces.
    size_t total() const { return total_; }
    // Decodes up to n values; returns how many were available.
    size_t get(int64_t* out, size_t n);
    // One value; false when none is left.
    bool next(int64_t& v) {
        if (first_pending_ || buf_pos_ < buf_len_ || unread_) return get(&v, 1) == 1;
        return false;
    }
    // Where the encoded values end (after the last miniblock a value lies
    // in), found by walking the block headers without decoding.
    const uint8_t* encoded_end() const;

    const uint8_t* rest() const { return p_; }
    size_t rest_size() const { return size_t(end_ - p_); }
    void moved_to(const uint8_t* to) {
        end_ = to + (end_ - p_);
        p_ = to;
    }
    void resume(const uint8_t* to, size_t size) {
        p_ = to;
        end_ = to + size;
    }

private:
    void fill();
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    size_t total_ = 0;
    size_t unread_ = 0;  // values not decoded into buf_ yet
    size_t per_mb_ = 0;
    size_t miniblocks_ = 0;
    bool first_pending_ = false;
    uint64_t last_ = 0;
    int64_t min_delta_ = 0;
    std::vector<uint8_t> widths_;  // of the current block
    size_t mb_ = 0;                 // current miniblock, miniblocks_ when a block header is next
    size_t in_mb_ = 0;              // values of the current miniblock decoded
    static constexpr size_t kChunk = 32;  // a whole number of bytes at any width
    int64_t buf_[kChunk];
    size_t buf_pos_ = 0, buf_len_ = 0;
};

// DELTA_LENGTH_BYTE_ARRAY, value by value: lengths through a DeltaDecoder,
// the bytes after them read in place.
class DeltaLengthDecoder {
public:
    DeltaLengthDecoder() = default;
    // `num_values`: exactly the values the page holds.
    DeltaLengthDecoder(const uint8_t* data, size_t size, size_t num_values);
    // The next value (a view into the page).
    BytesView next();
    // The input still to be read: the lengths' rest, then the bytes' rest.
    size_t rest_size() const { return lengths_.rest_size() + size_t(end_ - p_); }
    void move_to(uint8_t* to);

private:
    DeltaDecoder lengths_;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// DELTA_BYTE_ARRAY, value by value: each value is rebuilt from the previous
// one's prefix, which is all that is kept of the values handed out.
class DeltaByteArrayDecoder {
public:
    DeltaByteArrayDecoder() = default;
    DeltaByteArrayDecoder(const uint8_t* data, size_t size, size_t num_values);
    // The next value, valid until the following call.
    BytesView next();
    size_t rest_size() const { return prefixes_.rest_size() + suffixes_.rest_size(); }
    void move_to(uint8_t* to);

private:
    DeltaDecoder prefixes_;
    DeltaLengthDecoder suffixes_;
    std::vector<uint8_t> value_;
    size_t decoded_ = 0;  // bytes of all values so far, bounded like a page
};

// BYTE_STREAM_SPLIT values of `width` bytes, the `width` streams read in
// step.
class ByteStreamSplitDecoder {
public:
    ByteStreamSplitDecoder() = default;
    // Throws unless `size` is whole values and holds at least `n`.
    ByteStreamSplitDecoder(const uint8_t* data, size_t size, size_t width, size_t n);
    // Appends k values of `width` bytes to out (room for them).
    void get(uint8_t* out, size_t k);
    size_t rest_size() const { return (stride_ - pos_) * width_; }
    void move_to(uint8_t* to);

private:
    const uint8_t* data_ = nullptr;
    size_t width_ = 0;
    size_t stride_ = 0;  // values in each stream
    size_t pos_ = 0;
};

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
