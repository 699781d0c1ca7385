#include "formats/parquet_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

int bit_width_for(uint64_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

namespace {

constexpr size_t kMaxDecodedBytes = size_t(1) << 28;

uint64_t read_varint(const uint8_t*& p, const uint8_t* end) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) fail("Encoded values truncated");
        uint8_t b = *p++;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    fail("Encoded varint too long");
}

int64_t read_zigzag(const uint8_t*& p, const uint8_t* end) {
    uint64_t v = read_varint(p, end);
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

}  // namespace

void unpack_bits(const uint8_t* data, int bit_width, uint64_t* out, size_t n) {
    if (bit_width == 0) {
        std::memset(out, 0, n * sizeof(uint64_t));
        return;
    }
    const uint64_t mask = bit_width == 64 ? ~uint64_t(0) : (uint64_t(1) << bit_width) - 1;
    size_t bit = 0;
    for (size_t i = 0; i < n; ++i, bit += size_t(bit_width)) {
        size_t byte = bit >> 3;
        int shift = int(bit & 7);
        // Gather up to 9 bytes without reading past the packed length.
        size_t need = (size_t(shift) + size_t(bit_width) + 7) >> 3;
        uint64_t lo = 0;
        size_t take = need < 8 ? need : 8;
        std::memcpy(&lo, data + byte, take);
        uint64_t v = lo >> shift;
        if (need > 8) v |= uint64_t(data[byte + 8]) << (64 - shift);
        out[i] = v & mask;
    }
}

namespace {

// Eight values of W bits from exactly W bytes. With the width fixed at
// compile time every shift, mask and load size is a constant, so a group
// unpacks without a loop or a branch; dictionary indices spend most of
// their decoding time here.
template <int W>
void unpack_group32(const uint8_t* in, uint32_t* out) {
    constexpr uint64_t mask = (uint64_t(1) << W) - 1;
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
            constexpr size_t bit = K * W;
            constexpr size_t need = (bit % 8 + W + 7) / 8;  // stays inside the group's W bytes
            uint64_t w = 0;
            std::memcpy(&w, in + bit / 8, need);
            out[K] = uint32_t((w >> (bit % 8)) & mask);
        };
        (one(std::integral_constant<size_t, I>{}), ...);
    }(std::make_index_sequence<8>{});
}

template <int W>
void unpack_groups32(const uint8_t* in, uint32_t* out, size_t groups) {
    for (size_t g = 0; g < groups; ++g, in += W, out += 8) unpack_group32<W>(in, out);
}

using GroupUnpacker = void (*)(const uint8_t*, uint32_t*, size_t);

template <size_t... W>
constexpr std::array<GroupUnpacker, sizeof...(W)> group_unpackers(std::index_sequence<W...>) {
    return {&unpack_groups32<int(W) + 1>...};
}

// By bit width minus one (1 to 32).
constexpr auto kGroupUnpackers = group_unpackers(std::make_index_sequence<32>{});

}  // namespace

void unpack_bits32(const uint8_t* data, int bit_width, uint32_t* out, size_t n) {
    // An empty page may hand us null pointers, which memset must not see.
    if (n == 0) return;
    if (bit_width == 0) {
        std::memset(out, 0, n * sizeof(uint32_t));
        return;
    }
    if (size_t groups = n / 8) {
        kGroupUnpackers[size_t(bit_width - 1)](data, out, groups);
        data += groups * size_t(bit_width);
        out += groups * 8;
        n -= groups * 8;
    }
    const uint64_t mask = (uint64_t(1) << bit_width) - 1;
    size_t bit = 0;
    size_t total_bytes = (n * size_t(bit_width) + 7) >> 3;
    for (size_t i = 0; i < n; ++i, bit += size_t(bit_width)) {
        size_t byte = bit >> 3;
        uint64_t w = 0;
        if (byte + 8 <= total_bytes) {
            std::memcpy(&w, data + byte, 8);
        } else {
            std::memcpy(&w, data + byte, total_bytes - byte);
        }
        out[i] = uint32_t((w >> (bit & 7)) & mask);
    }
}

RleDecoder::RleDecoder(const uint8_t* data, size_t size, int bit_width)
    : p_(data), end_(data + size), bit_width_(bit_width) {
    if (bit_width < 0 || bit_width > 32) fail("Invalid bit width in RLE data");
}

bool RleDecoder::next_run() {
    if (p_ >= end_) return false;
    uint64_t header = read_varint(p_, end_);
    if (header & 1) {
        uint64_t groups = header >> 1;
        if (groups == 0) return next_run();
        packed_left_ = groups * 8;
        group_pos_ = 8;
    } else {
        rle_left_ = header >> 1;
        int bytes = (bit_width_ + 7) / 8;
        if (end_ - p_ < bytes) fail("RLE run truncated");
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t(p_[i]) << (8 * i);
        p_ += bytes;
        if (bit_width_ < 32 && (v >> bit_width_)) fail("RLE run value exceeds its bit width");
        rle_value_ = v;
        if (rle_left_ == 0) return next_run();
    }
    return true;
}

size_t RleDecoder::get(uint32_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (rle_left_) {
            size_t k = size_t(std::min<uint64_t>(rle_left_, n - done));
            std::fill(out + done, out + done + k, rle_value_);
            rle_left_ -= k;
            done += k;
            continue;
        }
        if (packed_left_ || group_pos_ < 8) {
            if (group_pos_ < 8) {
                out[done++] = group_[group_pos_++];
                continue;
            }
            size_t avail_bytes = size_t(end_ - p_);
            size_t group_bytes = size_t(bit_width_);
            // Whole groups straight into the output.
            size_t groups_wanted = (n - done) / 8;
            size_t groups_left = size_t(packed_left_ / 8);
            size_t groups_avail = group_bytes ? avail_bytes / group_bytes : groups_left;
            size_t g = std::min({groups_wanted, groups_left, groups_avail});
            if (g) {
                unpack_bits32(p_, bit_width_, out + done, g * 8);
                p_ += g * group_bytes;
                packed_left_ -= g * 8;
                done += g * 8;
                continue;
            }
            if (groups_avail == 0) {
                // The data ends inside this group: a writer may leave out
                // the padding of the last group. Nothing left at all ends the
                // stream early, which the caller reports.
                if (avail_bytes == 0) {
                    packed_left_ = 0;
                    break;
                }
                uint8_t tmp[32] = {0};
                std::memcpy(tmp, p_, avail_bytes);
                unpack_bits32(tmp, bit_width_, group_, 8);
                p_ = end_;
                packed_left_ = 0;
                group_pos_ = 0;
                continue;
            }
            unpack_bits32(p_, bit_width_, group_, 8);
            p_ += group_bytes;
            packed_left_ -= 8;
            group_pos_ = 0;
            continue;
        }
        if (!next_run()) break;
    }
    return done;
}

size_t RleDecoder::get_matches(uint32_t match, uint8_t* out, size_t n, size_t& matches) {
    size_t done = 0;
    matches = 0;
    while (done < n) {
        if (rle_left_) {
            size_t k = size_t(std::min<uint64_t>(rle_left_, n - done));
            const bool eq = rle_value_ == match;
            if (out) std::memset(out + done, eq ? 1 : 0, k);
            if (eq) matches += k;
            rle_left_ -= k;
            done += k;
            continue;
        }
        const uint64_t in_run = packed_left_ + (group_pos_ < 8 ? uint64_t(8 - group_pos_) : 0);
        if (in_run) {
            // Only values of this bit-packed run: get() would fill the runs
            // that follow value by value.
            uint32_t buf[512];
            size_t want = size_t(std::min<uint64_t>({in_run, uint64_t(n - done), 512}));
            size_t got = get(buf, want);
            for (size_t i = 0; i < got; ++i) {
                const bool eq = buf[i] == match;
                if (out) out[done + i] = eq ? 1 : 0;
                matches += eq;
            }
            done += got;
            if (got < want) break;
            continue;
        }
        if (!next_run()) break;
    }
    return done;
}

size_t RleDecoder::get(int16_t* out, size_t n) {
    uint32_t buf[1024];
    size_t done = 0;
    while (done < n) {
        size_t k = std::min<size_t>(1024, n - done);
        size_t got = get(buf, k);
        for (size_t i = 0; i < got; ++i) out[done + i] = int16_t(buf[i]);
        done += got;
        if (got < k) break;
    }
    return done;
}

void decode_bit_packed_msb(const uint8_t* data, size_t size, int bit_width, int16_t* out, size_t n) {
    if ((n * size_t(bit_width) + 7) / 8 > size) fail("BIT_PACKED levels truncated");
    size_t bit = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        for (int b = 0; b < bit_width; ++b, ++bit) {
            v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        out[i] = int16_t(v);
    }
}

size_t decode_delta_binary_packed(const uint8_t* data, size_t size, size_t max_values,
                                  std::vector<int64_t>& out) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint64_t block_size = read_varint(p, end);
    uint64_t miniblocks = read_varint(p, end);
    uint64_t total = read_varint(p, end);
    int64_t first = read_zigzag(p, end);
    if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
        block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0)
        fail("Invalid DELTA_BINARY_PACKED header");
    if (total > max_values) fail("DELTA_BINARY_PACKED holds more values than its page");
    size_t per_mb = size_t(block_size / miniblocks);
    size_t base = out.size();
    out.reserve(base + size_t(total));
    if (total == 0) return size_t(p - data);
    out.push_back(first);
    uint64_t last = uint64_t(first);
    size_t remaining = size_t(total) - 1;
    std::vector<uint64_t> buf(per_mb);
    while (remaining) {
        int64_t min_delta = read_zigzag(p, end);
        if (size_t(end - p) < miniblocks) fail("DELTA_BINARY_PACKED block truncated");
        const uint8_t* widths = p;
        p += miniblocks;
        for (uint64_t m = 0; m < miniblocks && remaining; ++m) {
            int w = widths[m];
            if (w > 64) fail("DELTA_BINARY_PACKED bit width too large");
            size_t bytes = per_mb * size_t(w) / 8;
            if (size_t(end - p) < bytes) fail("DELTA_BINARY_PACKED miniblock truncated");
            unpack_bits(p, w, buf.data(), per_mb);
            p += bytes;
            size_t take = std::min(per_mb, remaining);
            for (size_t i = 0; i < take; ++i) {
                last = last + uint64_t(min_delta) + buf[i];
                out.push_back(int64_t(last));
            }
            remaining -= take;
        }
    }
    return size_t(p - data);
}

void decode_delta_length_byte_array(const uint8_t* data, size_t size, size_t num_values,
                                    ByteArrays& out) {
    std::vector<int64_t> lengths;
    size_t used = decode_delta_binary_packed(data, size, num_values, lengths);
    if (lengths.size() != num_values) fail("DELTA_LENGTH_BYTE_ARRAY holds too few lengths");
    const uint8_t* p = data + used;
    size_t left = size - used;
    int64_t base = out.offsets.back();
    for (int64_t len : lengths) {
        if (len < 0 || uint64_t(len) > left) fail("DELTA_LENGTH_BYTE_ARRAY value truncated");
        left -= size_t(len);
        base += len;
        out.offsets.push_back(base);
    }
    size_t total = size - used - left;
    out.bytes.insert(out.bytes.end(), p, p + total);
}

void decode_delta_byte_array(const uint8_t* data, size_t size, size_t num_values, ByteArrays& out) {
    std::vector<int64_t> prefixes;
    size_t used = decode_delta_binary_packed(data, size, num_values, prefixes);
    if (prefixes.size() != num_values) fail("DELTA_BYTE_ARRAY holds too few prefix lengths");
    ByteArrays suffixes;
    decode_delta_length_byte_array(data + used, size - used, num_values, suffixes);
    size_t prev_begin = out.bytes.size(), prev_len = 0;
    for (size_t i = 0; i < num_values; ++i) {
        int64_t pre = prefixes[i];
        if (pre < 0 || uint64_t(pre) > prev_len) fail("DELTA_BYTE_ARRAY prefix longer than the previous value");
        // Shared prefixes let a small page expand without bound.
        if (out.bytes.size() + size_t(pre) > kMaxDecodedBytes) fail("DELTA_BYTE_ARRAY page expands too far");
        size_t begin = out.bytes.size();
        // The prefix comes from the previous value in the same buffer: grow
        // first, then copy by index.
        if (pre > 0) {
            out.bytes.resize(begin + size_t(pre));
            std::memmove(out.bytes.data() + begin, out.bytes.data() + prev_begin, size_t(pre));
        }
        int64_t s0 = suffixes.offsets[i], s1 = suffixes.offsets[i + 1];
        out.bytes.insert(out.bytes.end(), suffixes.bytes.begin() + s0, suffixes.bytes.begin() + s1);
        out.offsets.push_back(int64_t(out.bytes.size()));
        prev_begin = begin;
        prev_len = out.bytes.size() - begin;
    }
}

void decode_byte_stream_split(const uint8_t* data, size_t size, size_t width, size_t n, uint8_t* out) {
    if (width == 0 || n > size / width) fail("BYTE_STREAM_SPLIT data truncated");
    size_t stride = size / width;  // the page's value count
    for (size_t k = 0; k < width; ++k) {
        const uint8_t* s = data + k * stride;
        for (size_t i = 0; i < n; ++i) out[i * width + k] = s[i];
    }
}

void RleEncoder::write_varint(uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out_.push_back(uint8_t(v));
}

void RleEncoder::write_rle(uint32_t value, uint64_t count) {
    write_varint(count << 1);
    int bytes = (bit_width_ + 7) / 8;
    for (int i = 0; i < bytes; ++i) out_.push_back(uint8_t(value >> (8 * i)));
}

void RleEncoder::flush_literals(bool final) {
    if (literals_.empty()) return;
    while (final && literals_.size() % 8) literals_.push_back(0);
    size_t groups = literals_.size() / 8;
    write_varint((uint64_t(groups) << 1) | 1);
    size_t base = out_.size();
    out_.resize(base + groups * size_t(bit_width_), 0);
    size_t bit = 0;
    for (uint32_t v : literals_) {
        for (int b = 0; b < bit_width_; ++b, ++bit) {
            if ((v >> b) & 1) out_[base + (bit >> 3)] |= uint8_t(1u << (bit & 7));
        }
    }
    literals_.clear();
}

// Closes the pending run: long runs become an RLE run (after topping the
// literals up to a whole group of 8 from it), short ones join the literals.
void RleEncoder::end_run() {
    if (run_count_ >= 8) {
        while (literals_.size() % 8 && run_count_) {
            literals_.push_back(run_value_);
            --run_count_;
        }
        flush_literals(false);
        if (run_count_) write_rle(run_value_, run_count_);
    } else {
        for (uint64_t i = 0; i < run_count_; ++i) literals_.push_back(run_value_);
        if (literals_.size() >= 504 && literals_.size() % 8 == 0) flush_literals(false);
    }
    run_count_ = 0;
}

void RleEncoder::put(uint32_t value) {
    if (run_count_ && value == run_value_) {
        ++run_count_;
        return;
    }
    end_run();
    run_value_ = value;
    run_count_ = 1;
}

std::vector<uint8_t> RleEncoder::finish() {
    end_run();
    flush_literals(true);
    return std::move(out_);
}

}  // namespace velmora::formats
