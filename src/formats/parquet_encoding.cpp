/*
 * Turns Parquet's encoded levels and values into plain arrays or byte views, and writes the
 * RLE/bit-packed hybrid form back. Varint and bit-unpacking helpers sit underneath; RleDecoder and
 * DeltaDecoder build on them, LevelDecoder wraps the former, and the two byte-array decoders chain
 * delta streams with the raw bytes behind them. The decoders keep pointers into the caller's
 * buffer, so it must outlive them or be swapped through moved_to() or move_to(). Corrupt input
 * ends in fail(), while the bulk reads of RLE, level and delta data report exhaustion by returning
 * fewer values than asked. Multi-byte loads copy straight into integers and so rely on a
 * little-endian host.
 */
#include "formats/parquet_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

// Counts the shifts until the value is gone, so 0 needs 0 bits, 5 needs 3 and 8 needs 4.
int bit_width_for(uint64_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

namespace {

// 256 MiB: DeltaByteArrayDecoder::next() fails once the bytes it has already rebuilt plus the next
// prefix exceed this.
constexpr size_t kMaxDecodedBytes = size_t(1) << 28;

// Seven bits per byte, lowest first, with the high bit meaning that more follow: 0xAC 0x02 gives
// 44 + (2 << 7) = 300. The shift stops at 63, so at most ten bytes are read, and `p` is left just
// past the last of them.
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

// Undoes the zigzag mapping that keeps small negative numbers short: 0, 1, 2, 3 become 0, -1, 1,
// -2. For 3, v >> 1 is 1 and the low bit gives a mask of -1, and 1 ^ -1 is -2.
int64_t read_zigzag(const uint8_t*& p, const uint8_t* end) {
    uint64_t v = read_varint(p, end);
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

}  // namespace

// Values are packed from the lowest bit up, with no gaps between them. Widths from 0 to 64 work,
// and `data` must hold n * bit_width bits rounded up to whole bytes; a width of 0 touches no
// input.
void unpack_bits(const uint8_t* data, int bit_width, uint64_t* out, size_t n) {
    if (bit_width == 0) {
        std::memset(out, 0, n * sizeof(uint64_t));
        return;
    }
    // A 64-bit shift of a 64-bit integer is undefined, so the full width gets its mask separately.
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
        // A ninth byte is needed only when the value starts inside a byte, for example shift 7
        // with width 64, which spans 71 bits. The shift is therefore at least 1 here and 64 -
        // shift stays below 64.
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
            // A value touches at most 5 bytes (31 bits starting at bit 7 make 38), so one 64-bit
            // word is enough.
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

// Whole groups of eight go through the unpacker for their width, and the up to seven values left
// take the general loop. With width 3 and n = 10, eight values come from 3 bytes and two from a
// fourth. The width must be 0 to 32, since it indexes the table unchecked.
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
    // Bounds the loads below: a full 8-byte load happens only if it fits in the remaining packed
    // bytes, otherwise just what is left is copied, so nothing past the input is read.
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

// Reads the next run header. An odd header announces bit-packed groups of eight (3 means one
// group), an even one a repeated value (16 means eight copies). Callers come here only when the
// previous run is used up. False means the data has ended or, with more_ set, that too few bytes
// are here yet; p_ is then still in front of the header, so reading can resume later.
bool RleDecoder::next_run() {
    if (p_ >= end_) return false;
    // A header (up to 10 bytes) and its value (up to 4) may not all be here.
    if (more_ && end_ - p_ < 14) return false;
    uint64_t header = read_varint(p_, end_);
    if (header & 1) {
        uint64_t groups = header >> 1;
        if (groups == 0) return next_run();
        packed_left_ = groups * 8;
        // Marks group_ as empty, so that values come from p_ and not from an earlier run's
        // leftovers.
        group_pos_ = 8;
    } else {
        rle_left_ = header >> 1;
        int bytes = (bit_width_ + 7) / 8;
        if (end_ - p_ < bytes) fail("RLE run truncated");
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t(p_[i]) << (8 * i);
        p_ += bytes;
        // The value is stored in whole bytes, so its spare high bits must be zero: with width 3, a
        // byte of 9 is rejected. Width 32 has no spare bits, and shifting by 32 would be
        // undefined.
        if (bit_width_ < 32 && (v >> bit_width_)) fail("RLE run value exceeds its bit width");
        rle_value_ = v;
        if (rle_left_ == 0) return next_run();
    }
    return true;
}

// Serves the request from the current repeated run, then from values left in group_, then from
// whole groups unpacked directly into `out`, and opens a new run only when all of these are empty.
// A short return means the data ended or, with more_ set, that more bytes must arrive first.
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
            // Values in group_ are no longer counted in packed_left_, so they have to be handed
            // out before anything further is unpacked.
            if (group_pos_ < 8) {
                out[done++] = group_[group_pos_++];
                continue;
            }
            size_t avail_bytes = size_t(end_ - p_);
            size_t group_bytes = size_t(bit_width_);
            // Whole groups straight into the output.
            size_t groups_wanted = (n - done) / 8;
            size_t groups_left = size_t(packed_left_ / 8);
            // Groups of width 0 take no bytes, so only the run's length limits them; the test also
            // avoids dividing by zero.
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
                // Breaking before any state changes lets the same group be decoded once its
                // remaining bytes are there.
                if (more_) break;
                // The data ends inside this group: a writer may leave out
                // the padding of the last group. Nothing left at all ends the
                // stream early, which the caller reports.
                if (avail_bytes == 0) {
                    packed_left_ = 0;
                    break;
                }
                // 32 bytes hold the largest group, eight values of 32 bits. Bits absent from the
                // input read as zero, and all eight values are handed out, so the caller's `n` has
                // to stop before the padding.
                uint8_t tmp[32] = {0};
                std::memcpy(tmp, p_, avail_bytes);
                unpack_bits32(tmp, bit_width_, group_, 8);
                p_ = end_;
                packed_left_ = 0;
                group_pos_ = 0;
                continue;
            }
            // Fewer than eight values are wanted, so the group is unpacked aside and the rest
            // waits in group_ for the next call. A request for 10 takes eight directly and two
            // from here, leaving six.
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

// Compares values with `match` as they are consumed, counting hits and, unless `out` is null,
// writing a 1 or 0 byte per value. A repeated run costs one comparison however long it is, which
// is why runs are handled here instead of going through get() throughout.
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
        // Values still owed by this bit-packed run: those not yet unpacked plus those waiting in
        // group_.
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

LevelDecoder LevelDecoder::hybrid(const uint8_t* data, size_t size, int bit_width) {
    LevelDecoder d;
    d.rle_ = RleDecoder(data, size, bit_width);
    return d;
}

// The older level encoding, which has no runs. Levels come out as int16_t, hence the limit of 16
// bits.
LevelDecoder LevelDecoder::bit_packed(const uint8_t* data, size_t size, int bit_width) {
    if (bit_width < 0 || bit_width > 16) fail("Invalid bit width in BIT_PACKED levels");
    LevelDecoder d;
    d.packed_ = true;
    d.p_ = data;
    d.end_ = data + size;
    d.bit_width_ = bit_width;
    return d;
}

// For packed levels, bit_ is how many bits of *p_ are already used. The request is cut to the
// whole levels that remain; with width 0 it is met in full with zeros and consumes nothing.
size_t LevelDecoder::get(int16_t* out, size_t n) {
    if (!packed_) return rle_.get(out, n);
    const size_t bits_left = size_t(end_ - p_) * 8 - bit_;
    if (bit_width_ > 0) n = std::min(n, bits_left / size_t(bit_width_));
    size_t bit = bit_;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        // These levels are packed from the highest bit down, the reverse of unpack_bits(): with
        // width 2, the byte 0x1B reads as 0, 1, 2, 3.
        for (int b = 0; b < bit_width_; ++b, ++bit) v = (v << 1) | ((p_[bit >> 3] >> (7 - (bit & 7))) & 1);
        out[i] = int16_t(v);
    }
    p_ += bit >> 3;
    bit_ = unsigned(bit & 7);
    return n;
}

// Runs on a copy, so this decoder's own position does not move and the same levels can still be
// read afterwards. `read` receives how many levels were there, which may be below `n`.
size_t LevelDecoder::count(int16_t match, size_t n, size_t& read) const {
    LevelDecoder d = *this;
    size_t matches = 0;
    if (!packed_) {
        read = d.rle_.get_matches(uint32_t(uint16_t(match)), nullptr, n, matches);
        return matches;
    }
    int16_t buf[1024];
    read = 0;
    while (read < n) {
        size_t want = std::min(n - read, std::size(buf));
        size_t got = d.get(buf, want);
        for (size_t i = 0; i < got; ++i) matches += buf[i] == match;
        read += got;
        if (got < want) break;
    }
    return matches;
}

// The unread bytes must already have been copied to `to`, starting with the byte at p_ even if it
// is partly used: bit_ is kept and still applies to it.
void LevelDecoder::moved_to(const uint8_t* to) {
    if (!packed_) {
        rle_.moved_to(to);
        return;
    }
    end_ = to + (end_ - p_);
    p_ = to;
}

DeltaDecoder::DeltaDecoder(const uint8_t* data, size_t size, size_t max_values) : p_(data), end_(data + size) {
    uint64_t block_size = read_varint(p_, end_);
    uint64_t miniblocks = read_varint(p_, end_);
    uint64_t total = read_varint(p_, end_);
    int64_t first = read_zigzag(p_, end_);
    // Miniblocks of a multiple of 32 values fill whole bytes at any width. A block of 128 in 4
    // miniblocks has 32 values each, which at width 5 take 20 bytes.
    if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
        block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0)
        fail("Invalid DELTA_BINARY_PACKED header");
    if (total > max_values) fail("DELTA_BINARY_PACKED holds more values than its page");
    per_mb_ = size_t(block_size / miniblocks);
    miniblocks_ = size_t(miniblocks);
    // Standing past the last miniblock makes the first fill() read a block header.
    mb_ = miniblocks_;
    total_ = size_t(total);
    first_pending_ = total_ > 0;
    // The first value is in the header itself, so only total - 1 deltas follow.
    unread_ = total_ ? total_ - 1 : 0;
    last_ = uint64_t(first);
}

// Finds where the stream ends by adding up miniblock sizes, without decoding or moving the
// decoder. p_ must be at a block header, as it is right after construction. The widths of a block
// are all present, but miniblocks after the last value are not, while the last one used counts in
// full. With 32-value miniblocks, 40 deltas at widths 5 and 3 take 20 + 12 bytes.
const uint8_t* DeltaDecoder::encoded_end() const {
    const uint8_t* q = p_;
    size_t remaining = unread_;
    while (remaining) {
        read_zigzag(q, end_);
        if (size_t(end_ - q) < miniblocks_) fail("DELTA_BINARY_PACKED block truncated");
        const uint8_t* widths = q;
        q += miniblocks_;
        for (size_t m = 0; m < miniblocks_ && remaining; ++m) {
            if (widths[m] > 64) fail("DELTA_BINARY_PACKED bit width too large");
            size_t bytes = per_mb_ * widths[m] / 8;
            if (size_t(end_ - q) < bytes) fail("DELTA_BINARY_PACKED miniblock truncated");
            q += bytes;
            remaining -= std::min(per_mb_, remaining);
        }
    }
    return q;
}

// Decodes the next chunk into buf_, which must be used up, with unread_ above zero. Stepping off a
// finished miniblock comes first, because that step is what shows that the block is finished too
// and a new header is due.
void DeltaDecoder::fill() {
    if (in_mb_ == per_mb_) {
        ++mb_;
        in_mb_ = 0;
    }
    if (mb_ == miniblocks_) {
        min_delta_ = read_zigzag(p_, end_);
        if (size_t(end_ - p_) < miniblocks_) fail("DELTA_BINARY_PACKED block truncated");
        widths_.assign(p_, p_ + miniblocks_);
        p_ += miniblocks_;
        mb_ = 0;
        in_mb_ = 0;
    }
    const int w = widths_[mb_];
    if (w > 64) fail("DELTA_BINARY_PACKED bit width too large");
    // Whole chunks of a miniblock (a multiple of 32 values) start on a byte.
    // Only the chunk is asked for: a page read piece by piece may not hold
    // a whole miniblock (up to 8 MiB) yet.
    const size_t chunk = std::min(kChunk, per_mb_ - in_mb_);
    if (size_t(end_ - p_) < chunk * size_t(w) / 8) fail("DELTA_BINARY_PACKED miniblock truncated");
    uint64_t raw[kChunk];
    unpack_bits(p_, w, raw, chunk);
    p_ += chunk * size_t(w) / 8;
    in_mb_ += chunk;
    // The last miniblock is padded to full size: its whole chunk is consumed, but only the values
    // still owed are kept.
    const size_t take = std::min(chunk, unread_);
    for (size_t i = 0; i < take; ++i) {
        // Sums are unsigned so that they wrap around where signed addition would be undefined.
        // From 7, a minimum delta of -2 and a packed 5 give 10.
        last_ = last_ + uint64_t(min_delta_) + raw[i];
        buf_[i] = int64_t(last_);
    }
    unread_ -= take;
    buf_pos_ = 0;
    buf_len_ = take;
}

// The header's first value goes out ahead of the buffered ones, once; an empty stream never sets
// first_pending_ and returns 0.
size_t DeltaDecoder::get(int64_t* out, size_t n) {
    size_t done = 0;
    if (first_pending_ && n > 0) {
        out[done++] = int64_t(last_);
        first_pending_ = false;
    }
    while (done < n) {
        if (buf_pos_ == buf_len_) {
            if (unread_ == 0) break;
            fill();
        }
        size_t k = std::min(n - done, buf_len_ - buf_pos_);
        std::memcpy(out + done, buf_ + buf_pos_, k * sizeof(int64_t));
        buf_pos_ += k;
        done += k;
    }
    return done;
}

namespace {

// A decoder over exactly the bytes of its values: what follows them is
// another stream of the page, moved apart from it.
DeltaDecoder delta_exactly(const uint8_t* data, size_t size, size_t num_values, const uint8_t*& after,
                           const char* too_few) {
    DeltaDecoder whole(data, size, num_values);
    // A larger total has already failed in the constructor, so a mismatch here means too few.
    if (whole.total() != num_values) fail(too_few);
    after = whole.encoded_end();
    return DeltaDecoder(data, size_t(after - data), num_values);
}

}  // namespace

DeltaLengthDecoder::DeltaLengthDecoder(const uint8_t* data, size_t size, size_t num_values) {
    // Also sets p_ to the byte after the lengths, where the value bytes begin.
    lengths_ = delta_exactly(data, size, num_values, p_, "DELTA_LENGTH_BYTE_ARRAY holds too few lengths");
    end_ = data + size;
}

// Returns a view into the page itself, without a copy, so it is good only while those bytes stay
// in place.
BytesView DeltaLengthDecoder::next() {
    int64_t len = 0;
    if (!lengths_.next(len)) fail("DELTA_LENGTH_BYTE_ARRAY holds too few lengths");
    // The sign is tested first, since a negative length would turn into a huge unsigned one.
    if (len < 0 || uint64_t(len) > size_t(end_ - p_)) fail("DELTA_LENGTH_BYTE_ARRAY value truncated");
    BytesView v{p_, size_t(len)};
    p_ += len;
    return v;
}

// Lays the unread lengths and the unread value bytes side by side at `to`, closing the gap left by
// what was consumed. Each part is copied before its pointers are switched to the new place.
void DeltaLengthDecoder::move_to(uint8_t* to) {
    const size_t a = lengths_.rest_size();
    if (a) std::memcpy(to, lengths_.rest(), a);
    lengths_.moved_to(to);
    const size_t b = size_t(end_ - p_);
    if (b) std::memcpy(to + a, p_, b);
    p_ = to + a;
    end_ = p_ + b;
}

DeltaByteArrayDecoder::DeltaByteArrayDecoder(const uint8_t* data, size_t size, size_t num_values) {
    const uint8_t* suffixes = nullptr;
    // The prefix lengths come first; `suffixes` is set to their end, where a complete
    // DELTA_LENGTH_BYTE_ARRAY stream starts.
    prefixes_ = delta_exactly(data, size, num_values, suffixes, "DELTA_BYTE_ARRAY holds too few prefix lengths");
    suffixes_ = DeltaLengthDecoder(suffixes, size_t(data + size - suffixes), num_values);
}

// Rebuilds a value from the start of the previous one plus its own suffix: after "table", prefix 3
// and suffix "let" give "tablet". Values must therefore be read in order, and the returned view
// lasts only until the next call, which overwrites value_.
BytesView DeltaByteArrayDecoder::next() {
    int64_t pre = 0;
    if (!prefixes_.next(pre)) fail("DELTA_BYTE_ARRAY holds too few prefix lengths");
    if (pre < 0 || uint64_t(pre) > value_.size()) fail("DELTA_BYTE_ARRAY prefix longer than the previous value");
    // Shared prefixes let a small page expand without bound.
    if (decoded_ + size_t(pre) > kMaxDecodedBytes) fail("DELTA_BYTE_ARRAY page expands too far");
    BytesView s = suffixes_.next();
    value_.resize(size_t(pre));
    value_.insert(value_.end(), s.data, s.data + s.size);
    decoded_ += value_.size();
    return {value_.data(), value_.size()};
}

// value_ is not part of the page and stays as it is, so the next prefix still finds its previous
// value after the move.
void DeltaByteArrayDecoder::move_to(uint8_t* to) {
    const size_t a = prefixes_.rest_size();
    if (a) std::memcpy(to, prefixes_.rest(), a);
    prefixes_.moved_to(to);
    suffixes_.move_to(to + a);
}

// Byte b of all values is stored together as stream b, stride_ bytes long. With width 4 and 12
// bytes, value 1 has its bytes at offsets 1, 4, 7 and 10. The stride comes from the size, not from
// `n`, which may be smaller.
ByteStreamSplitDecoder::ByteStreamSplitDecoder(const uint8_t* data, size_t size, size_t width, size_t n)
    : data_(data), width_(width) {
    if (width == 0 || size % width != 0 || size / width < n) fail("BYTE_STREAM_SPLIT data truncated");
    stride_ = size / width;
}

void ByteStreamSplitDecoder::get(uint8_t* out, size_t k) {
    if (k > stride_ - pos_) fail("BYTE_STREAM_SPLIT data truncated");
    for (size_t b = 0; b < width_; ++b) {
        const uint8_t* s = data_ + b * stride_ + pos_;
        for (size_t i = 0; i < k; ++i) out[i * width_ + b] = s[i];
    }
    pos_ += k;
}

// Copies the unread tail of each stream and packs the tails together, so the stride shrinks to
// what is left: width 4, stride 100 and position 60 become four streams of 40. The old stride and
// position are needed until the copying is done.
void ByteStreamSplitDecoder::move_to(uint8_t* to) {
    const size_t r = stride_ - pos_;
    for (size_t b = 0; b < width_; ++b)
        if (r) std::memcpy(to + b * r, data_ + b * stride_ + pos_, r);
    data_ = to;
    stride_ = r;
    pos_ = 0;
}

void RleEncoder::write_varint(uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out_.push_back(uint8_t(v));
}

// Ten copies of 5 at width 3 become the bytes 20 and 5; the even header is what tells next_run()
// that this is a repeated run.
void RleEncoder::write_rle(uint32_t value, uint64_t count) {
    write_varint(count << 1);
    int bytes = (bit_width_ + 7) / 8;
    for (int i = 0; i < bytes; ++i) out_.push_back(uint8_t(value >> (8 * i)));
}

// Writes the literals as one bit-packed run, lowest bit first. Only the final flush may pad with
// zeros, since padding midway would be read back as values. Other callers must bring a multiple of
// eight: a remainder would not be counted in the header.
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
        // At most seven values are borrowed from a run of at least eight, so some always remain.
        // Five literals and a run of ten become one group of eight and an RLE run of seven.
        while (literals_.size() % 8 && run_count_) {
            literals_.push_back(run_value_);
            --run_count_;
        }
        flush_literals(false);
        if (run_count_) write_rle(run_value_, run_count_);
    } else {
        for (uint64_t i = 0; i < run_count_; ++i) literals_.push_back(run_value_);
        // 504 literals are 63 groups, whose header, 127, still fits in one byte. A count that is
        // not a multiple of eight waits for later values.
        if (literals_.size() >= 504 && literals_.size() % 8 == 0) flush_literals(false);
    }
    run_count_ = 0;
}

// Only counts repeats; a value reaches the literals or the output when a different one arrives or
// finish() is called.
void RleEncoder::put(uint32_t value) {
    if (run_count_ && value == run_value_) {
        ++run_count_;
        return;
    }
    end_run();
    run_value_ = value;
    run_count_ = 1;
}

// The pending run has to be closed before the last flush, or its values would be lost. The final
// group may carry zero padding, so a reader must know the value count from elsewhere. The output
// is moved out of the encoder.
std::vector<uint8_t> RleEncoder::finish() {
    end_run();
    flush_literals(true);
    return std::move(out_);
}

}  // namespace velmora::formats
