/*
 * Decodes one column of a Parquet file into batches of values, validity and levels. read_records
 * drives it: read_into opens a row group's chunk, next_page reads and decompresses the next page,
 * load_data_page sets up level and value decoders over its bytes, and consume appends a stretch of
 * levels and then as many values as those levels call non-null. A held page is decompressed into a
 * buffer shared with other columns, so what is left of it is copied out before read_records
 * returns. A page that expands very far goes instead through a sliding window, which
 * PageValues::want refills before each step of decoding.
 */
#include "formats/parquet_column_reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "basics/huge_pages.hpp"
#include "formats/parquet_codec.hpp"
#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

// A page this large in values would need hundreds of megabytes of levels;
// no writer produces one, and hostile headers must not make us try.
constexpr int64_t kMaxPageValues = int64_t(1) << 24;
// 256 MiB. next_page holds the header's uncompressed size to this before a buffer is sized from
// it.
constexpr int64_t kMaxPageBytes = int64_t(1) << 28;
// Output buffers are sized up front only up to this much; wide values grow
// as they arrive.
constexpr size_t kMaxReserveBytes = size_t(64) << 20;

// True when hybrid-encoded levels start with one run of `value` covering
// all n levels, the usual shape of a column without nulls.
bool single_rle_run(const uint8_t* p, size_t len, int bit_width, size_t n, uint32_t value) {
    // The run header is a varint, seven bits a byte with the lowest first. Bytes C8 01 give 72 +
    // (1 << 7) = 200, an even number, so an RLE run of 200 >> 1 = 100 levels.
    uint64_t header = 0;
    size_t i = 0;
    for (int shift = 0; i < len && shift < 64; shift += 7) {
        uint8_t b = p[i++];
        header |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
        // The last byte promised another one, so the header is cut short. False just means the
        // shortcut is not taken: the caller then sets up the real decoder, which meets the same
        // bytes.
        if (i == len) return false;
    }
    // An odd header starts a bit-packed group, and a run shorter than n leaves levels that could
    // differ. Empty input leaves the header at 0, which fails here for any n above 0.
    if ((header & 1) || (header >> 1) < n) return false;
    // The run's value takes whole bytes, lowest first: one byte for widths 1 to 8, two for 9 to
    // 16.
    size_t bytes = size_t(bit_width + 7) / 8;
    if (len - i < bytes) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < bytes; ++k) v |= uint32_t(p[i + k]) << (8 * k);
    return v == value;
}

// Dictionary indices and RLE booleans are decoded this many at a time.
constexpr size_t kIndexChunk = 512;

// A streamed page is decompressed this much at a time, and each step of
// decoding starts with at least kStreamMargin bytes in the window: more than
// kIndexChunk values of any width, run headers and a delta block header
// (up to 32 KiB of miniblock widths) take.
constexpr size_t kStreamWindow = size_t(256) << 10;
constexpr size_t kStreamMargin = size_t(128) << 10;

// Pages that expand more than this many times their bytes in the file are
// streamed rather than held past the share: other pages stay within it.
constexpr uint64_t kStreamRatio = 255;

// Appends the dictionary values of `ids`, gathered in a buffer on the stack.
template <size_t W>
void append_gathered(const uint32_t* ids, size_t n, const uint8_t* dict, std::vector<uint8_t>& out) {
    // At most kIndexChunk ids fit, and each must already be checked against the dictionary's size,
    // since nothing is checked here. With W known at compile time the copy of each value can
    // become a single load and store.
    uint8_t buf[kIndexChunk * W];
    for (size_t i = 0; i < n; ++i) std::memcpy(buf + i * W, dict + size_t(ids[i]) * W, W);
    out.insert(out.end(), buf, buf + n * W);
}

// Used in error messages. A number that matches no enumerator leaves the switch and is reported as
// "unknown".
std::string_view encoding_name(Encoding e) {
    switch (e) {
        case Encoding::Plain: return "PLAIN";
        case Encoding::PlainDictionary: return "PLAIN_DICTIONARY";
        case Encoding::Rle: return "RLE";
        case Encoding::BitPacked: return "BIT_PACKED";
        case Encoding::DeltaBinaryPacked: return "DELTA_BINARY_PACKED";
        case Encoding::DeltaLengthByteArray: return "DELTA_LENGTH_BYTE_ARRAY";
        case Encoding::DeltaByteArray: return "DELTA_BYTE_ARRAY";
        case Encoding::RleDictionary: return "RLE_DICTIONARY";
        case Encoding::ByteStreamSplit: return "BYTE_STREAM_SPLIT";
    }
    return "unknown";
}

}  // namespace

// Bytes one decoded value takes in LeafBatch::fixed. Zero marks variable length, and the `width >
// 0` tests further down choose between fixed and var output by it. A boolean counts as one byte
// although a plain page stores it as one bit.
int physical_width(const ColumnDescriptor& c) {
    switch (c.physical) {
        case PhysicalType::Boolean: return 1;
        case PhysicalType::Int32: case PhysicalType::Float: return 4;
        case PhysicalType::Int64: case PhysicalType::Double: return 8;
        case PhysicalType::Int96: return 12;
        case PhysicalType::FixedLenByteArray: return c.type_length;
        case PhysicalType::ByteArray: return 0;
    }
    return 0;
}

// Slides the unread bytes, from `cur` to end(), to the front of the window and fills the rest from
// the inflater. The result is where `cur` now stands. Older pointers into the window are stale
// afterwards, as the bytes have moved and the resize may have reallocated, so callers must rebind
// their decoders to it.
const uint8_t* PageStream::refill(const uint8_t* cur, size_t need) {
    const size_t keep = size_t(end() - cur);
    // Source and target lie in the same buffer and may overlap, hence memmove.
    if (keep) std::memmove(window.data(), cur, keep);
    // A length read from the page asks for no more room than the page has
    // left to give: past that the value is truncated, and said so by the
    // reader that asked.
    const size_t cap = std::max({window.size(), kStreamWindow, std::min(need, keep + inflater->left())});
    if (window.size() < cap) window.resize(cap);
    // The inflater gives no more than the page has left, so near the end of the page len can be
    // smaller than the window.
    len = keep + inflater->read(window.data() + keep, cap - keep);
    return window.data();
}

// Tries to have `need` unread bytes in the window. It does nothing for a held page, and it does
// not fail when the page ends sooner, so callers still check what they got. Any call may move p,
// end or the decoder's position.
void PageValues::want(size_t need) {
    if (!stream) return;
    // In Dict and Delta mode the decoder keeps the read position and p stays where set_values left
    // it. The other modes that can be streamed advance p itself.
    const uint8_t* cur = mode == Dict ? rle.rest() : mode == Delta ? delta.rest() : p;
    if (size_t(stream->end() - cur) >= need || stream->done()) return;
    const uint8_t* to = stream->refill(cur, need);
    switch (mode) {
        // The flag says whether more bytes will follow this window, so that a run cut off at its
        // edge can be told from the end of the page.
        case Dict: rle.resume(to, stream->len, !stream->done()); return;
        case Delta: delta.resume(to, stream->len); return;
        default:
            p = to;
            end = to + stream->len;
            return;
    }
}

// Appends the next k stored values to `out`. Nulls are not stored, so k counts non-null entries.
// The position carries over between calls, which lets a page be read in any number of pieces. The
// dictionary arguments matter in Dict mode alone.
void PageValues::take(size_t k, LeafBatch& out, const std::vector<uint8_t>& dict_fixed, const ByteArrays& dict_var,
                      size_t dict_size) {
    // Comes before the switch so that taking nothing succeeds in every mode, None included.
    if (k == 0) return;
    switch (mode) {
        case None:
            fail("Page holds no values");
        case PlainFixed: {
            // A held page is appended in one go. A streamed one goes in steps that fit the margin,
            // 131072 / 8 = 16384 values for width 8. The lower bound of 1 is for values wider than
            // the margin, where a step of 0 would loop forever.
            const size_t step = stream ? std::max<size_t>(1, kStreamMargin / size_t(width)) : k;
            for (size_t done = 0; done < k;) {
                const size_t c = std::min(step, k - done);
                size_t bytes = c * size_t(width);
                want(bytes);
                if (size_t(end - p) < bytes) fail("Page values truncated");
                out.fixed.insert(out.fixed.end(), p, p + bytes);
                p += bytes;
                done += c;
            }
            return;
        }
        case PlainBytes: {
            for (size_t i = 0; i < k; ++i) {
                // Each value is a 4-byte length followed by that many bytes, and either part may
                // lie across the end of the window.
                want(4);
                if (end - p < 4) fail("Page values truncated");
                uint32_t len;
                std::memcpy(&len, p, 4);
                // p still points at the length here, so the prefix is asked for again along with
                // the bytes. Stepping over it before this call would make the request four bytes
                // too large.
                want(4 + size_t(len));
                p += 4;
                if (len > size_t(end - p)) fail("Page values truncated");
                out.var.bytes.insert(out.var.bytes.end(), p, p + len);
                out.var.offsets.push_back(int64_t(out.var.bytes.size()));
                p += len;
            }
            return;
        }
        case PlainBool: {
            // p stays at the first byte of the page in this mode and bit_pos alone advances.
            // Comparing by subtraction, after the check that bit_pos is in range, keeps a large k
            // from overflowing a sum.
            size_t total_bits = size_t(end - p) * 8;
            if (total_bits < bit_pos || total_bits - bit_pos < k) fail("Page values truncated");
            size_t base = out.fixed.size();
            out.fixed.resize(base + k);
            // Bits are taken from the lowest up: position 10 is bit 2 of byte 1.
            for (size_t i = 0; i < k; ++i, ++bit_pos)
                out.fixed[base + i] = (p[bit_pos >> 3] >> (bit_pos & 7)) & 1;
            return;
        }
        case RleBool: {
            // Indices go through a small buffer that stays in cache, and the
            // output grows by appends: no zero-filling of memory that is
            // overwritten right after.
            uint32_t ids[kIndexChunk];
            uint8_t bits[kIndexChunk];
            for (size_t done = 0; done < k;) {
                size_t c = std::min(kIndexChunk, k - done);
                // No want() is needed before this, because stream_page refuses both encodings that
                // booleans are read from here.
                if (rle.get(ids, c) != c) fail("Page values truncated");
                for (size_t i = 0; i < c; ++i) bits[i] = uint8_t(ids[i] != 0);
                out.fixed.insert(out.fixed.end(), bits, bits + c);
                done += c;
            }
            return;
        }
        case Dict: {
            uint32_t ids[kIndexChunk];
            for (size_t done = 0; done < k;) {
                size_t c = std::min(kIndexChunk, k - done);
                // 512 indices of 32 bits take 2048 bytes, so the margin normally covers the whole
                // chunk together with its run headers.
                want(kStreamMargin);
                size_t got = rle.get(ids, c);
                // Runs that hold no values can use up any margin.
                while (got < c && stream && !stream->done()) {
                    // Asking for more than is unread makes want() refill although the window may
                    // still hold plenty, and lets the window grow if it must. The loop ends when
                    // the chunk is full or the page is used up.
                    want(size_t(stream->end() - rle.rest()) + kStreamMargin);
                    got += rle.get(ids + got, c - got);
                }
                if (got != c) fail("Dictionary indices truncated");
                // All ids are checked before the first copy from the dictionary. Collecting the
                // result without an early exit keeps a branch out of the loop.
                uint32_t bad = 0;
                for (size_t i = 0; i < c; ++i) bad |= uint32_t(ids[i] >= dict_size);
                if (bad) fail("Dictionary index out of range");
                if (width == 8) {
                    append_gathered<8>(ids, c, dict_fixed.data(), out.fixed);
                } else if (width == 4) {
                    append_gathered<4>(ids, c, dict_fixed.data(), out.fixed);
                } else if (width > 0) {
                    // Widths other than 4 and 8, such as the 12 bytes of Int96 or a fixed-length
                    // array, are copied with a length known only at run time.
                    size_t w = size_t(width);
                    size_t base = out.fixed.size();
                    out.fixed.resize(base + c * w);
                    for (size_t i = 0; i < c; ++i)
                        std::memcpy(out.fixed.data() + base + i * w, dict_fixed.data() + size_t(ids[i]) * w, w);
                } else {
                    for (size_t i = 0; i < c; ++i) {
                        // Offsets hold one more element than there are entries: entry i spans
                        // offsets[i] to offsets[i + 1]. The range check above therefore also
                        // covers the `+ 1`.
                        int64_t a = dict_var.offsets[ids[i]], b = dict_var.offsets[ids[i] + 1];
                        out.var.bytes.insert(out.var.bytes.end(), dict_var.bytes.begin() + a,
                                             dict_var.bytes.begin() + b);
                        out.var.offsets.push_back(int64_t(out.var.bytes.size()));
                    }
                }
                done += c;
            }
            return;
        }
        case Delta: {
            int64_t buf[kIndexChunk];
            for (size_t done = 0; done < k;) {
                size_t c = std::min(kIndexChunk, k - done);
                want(kStreamMargin);
                if (delta.get(buf, c) != c) fail("DELTA_BINARY_PACKED holds too few values");
                if (width == 4) {
                    int32_t narrow[kIndexChunk];
                    // The decoder works in 64 bits, and a 32-bit column keeps the low half, so
                    // sums wrap as 32-bit arithmetic does: 2147483648 becomes -2147483648.
                    for (size_t i = 0; i < c; ++i) narrow[i] = int32_t(uint32_t(uint64_t(buf[i])));
                    const auto* b = reinterpret_cast<const uint8_t*>(narrow);
                    out.fixed.insert(out.fixed.end(), b, b + c * 4);
                } else {
                    const auto* b = reinterpret_cast<const uint8_t*>(buf);
                    out.fixed.insert(out.fixed.end(), b, b + c * 8);
                }
                done += c;
            }
            return;
        }
        case DeltaLength:
        case DeltaBytes: {
            for (size_t i = 0; i < k; ++i) {
                // The view is appended to the output before next() is called again, so it need not
                // outlive that call.
                BytesView v = mode == DeltaLength ? delta_length.next() : delta_bytes.next();
                if (width > 0) {
                    // Fixed-length values stored with a byte-array encoding.
                    if (v.size != size_t(width)) fail("fixed-length value of the wrong length");
                    out.fixed.insert(out.fixed.end(), v.data, v.data + v.size);
                } else {
                    out.var.bytes.insert(out.var.bytes.end(), v.data, v.data + v.size);
                    out.var.offsets.push_back(int64_t(out.var.bytes.size()));
                }
            }
            return;
        }
        case Split: {
            size_t base = out.fixed.size();
            // The decoder writes to an address rather than appending, so room for k values is made
            // first. The base is kept as an offset because the resize may move the buffer.
            out.fixed.resize(base + k * size_t(width));
            split.get(out.fixed.data() + base, k);
            return;
        }
    }
}

// Unread bytes of the page's values, which is the room move_to needs. The two must agree in each
// mode, because read_records sizes its buffer with this one and then lets the other write into it.
// For plain booleans it counts from the first byte, as p does not advance.
size_t PageValues::rest_size() const {
    switch (mode) {
        case PlainFixed:
        case PlainBytes:
        case PlainBool:
            return size_t(end - p);
        case Dict:
        case RleBool:
            return rle.rest_size();
        case Delta:
            return delta.rest_size();
        case DeltaLength:
            return delta_length.rest_size();
        case DeltaBytes:
            return delta_bytes.rest_size();
        case Split:
            return split.rest_size();
        case None:
            return 0;
    }
    return 0;
}

// Copies the unread bytes to `to` and points the reader at the copy, with its position inside a
// run or block kept. `to` needs room for rest_size() bytes and must not overlap the source.
// Afterwards the old buffer can be reused.
void PageValues::move_to(uint8_t* to) {
    switch (mode) {
        case PlainFixed:
        case PlainBytes:
        case PlainBool: {
            // Booleans count bits from p, which the copy keeps.
            size_t n = size_t(end - p);
            // The test keeps memcpy from being called with a null pointer when there is nothing to
            // copy, which is undefined even for zero bytes.
            if (n) std::memcpy(to, p, n);
            p = to;
            end = p + n;
            return;
        }
        case Dict:
        case RleBool:
            if (rle.rest_size()) std::memcpy(to, rle.rest(), rle.rest_size());
            rle.moved_to(to);
            return;
        case Delta:
            if (delta.rest_size()) std::memcpy(to, delta.rest(), delta.rest_size());
            delta.moved_to(to);
            return;
        case DeltaLength:
            delta_length.move_to(to);
            return;
        case DeltaBytes:
            delta_bytes.move_to(to);
            return;
        case Split:
            split.move_to(to);
            return;
        case None:
            return;
    }
}

// The delta and split decoders are left as they are, since set_values assigns each one before it
// is used in its mode. The RLE decoder has to be cleared here: a dictionary page without any index
// bytes selects Dict mode without assigning it. Clearing `stream` stops a held page from refilling
// an earlier page's window.
void PageValues::reset() {
    mode = None;
    width = 0;
    p = end = nullptr;
    bit_pos = 0;
    rle = RleDecoder();
    stream = nullptr;
}

// Moves to this column's chunk in the next row group that has rows, and returns false after the
// last one. It sets positions and counters and reads no page.
bool ColumnReader::open_next_chunk() {
    while (next_rg_ < meta_.row_groups.size()) {
        const RowGroup& rg = meta_.row_groups[next_rg_++];
        const ColumnChunk& cc = rg.columns[size_t(column_)];
        const ColumnMetaData& m = cc.meta;
        chunk_rows_ = rg.num_rows;
        chunk_rows_read_ = 0;
        // A dictionary serves the chunk it is stored in. Forgetting it here makes a
        // dictionary-encoded page in a chunk without one fail in set_values instead of using the
        // previous chunk's entries.
        has_dict_ = false;
        dict_size_ = 0;
        page_n_ = page_pos_ = 0;
        if (rg.num_rows == 0) continue;
        // Reading starts at the dictionary page when there is one ahead of the data. An offset
        // below 4 would fall in the file's leading magic bytes, and one not before the data pages
        // changes nothing, so both are ignored.
        int64_t start = m.data_page_offset;
        if (m.dictionary_page_offset && *m.dictionary_page_offset >= 4 && *m.dictionary_page_offset < start)
            start = *m.dictionary_page_offset;
        int64_t size = m.total_compressed_size;
        // The size is compared with what remains after `start` rather than added to it, so a huge
        // size cannot wrap round. The subtraction is reached after `start` is known to be within
        // the file.
        if (start < 4 || size <= 0 || uint64_t(start) > src_.size() || uint64_t(size) > src_.size() - uint64_t(start))
            corrupt("column chunk lies outside the file");
        chunk_pos_ = uint64_t(start);
        chunk_end_ = uint64_t(start) + uint64_t(size);
        // One count goes down as pages are loaded. The other stays as it is and limits how many
        // entries the dictionary may have.
        chunk_values_left_ = chunk_values_ = m.num_values;
        codec_ = m.codec;
        in_chunk_ = true;
        expect_record_start_ = true;
        return true;
    }
    return false;
}

// Loads pages until one with values is open and returns true. Dictionary pages met on the way are
// decoded, while other kinds and empty data pages are passed over. False means that the chunk's
// values or its bytes are used up, and read_into then checks whether all rows were seen.
bool ColumnReader::next_page() {
    while (chunk_values_left_ > 0 && chunk_pos_ < chunk_end_) {
        size_t left = size_t(chunk_end_ - chunk_pos_);
        size_t hsize = 0;
        PageHeader h;
        // A source in memory is decoded in place; others are read page by
        // page into the shared buffer.
        const uint8_t* in_place = src_.view(chunk_pos_, left);
        if (in_place) {
            h = parse_page_header(in_place, left, hsize);
        } else {
            // Page headers have no fixed size: read a window and widen it
            // until the header parses or the window covers the rest of the
            // chunk.
            size_t window = std::min<size_t>(left, 1024);
            while (true) {
                raw_.resize(window);
                src_.read_at(chunk_pos_, window, raw_.data());
                try {
                    h = parse_page_header(raw_.data(), window, hsize);
                    break;
                } catch (const ParquetError&) {
                    // A parse error may just mean that the window was too short, so it is final
                    // once the window covers the rest of the chunk. Before that the window grows
                    // eightfold: 1024, 8192, 65536 bytes and so on, up to `left`.
                    if (window == left) throw;
                    window = std::min(left, window * 8);
                }
            }
        }
        // A negative size turns into a huge unsigned one and is refused here too.
        if (size_t(h.compressed_page_size) > left - hsize) corrupt("page runs past its column chunk");
        if (h.uncompressed_page_size > kMaxPageBytes) corrupt("page too large");
        size_t size = size_t(h.compressed_page_size);
        const uint8_t* data;
        if (in_place) {
            data = in_place + hsize;
        } else {
            // The header has been parsed by now, so the page body may overwrite it in the same
            // buffer.
            raw_.resize(size);
            src_.read_at(chunk_pos_ + hsize, size, raw_.data());
            data = raw_.data();
        }
        // Advanced before the page is decoded, so that each `continue` below goes on with the
        // following page.
        chunk_pos_ += hsize + size;
        // Every kind of page is decoded (or copied) out of `data` right away.
        switch (h.type) {
            case PageType::DictionaryPage:
                load_dictionary(h, data, size);
                continue;
            case PageType::DataPage:
            case PageType::DataPageV2:
                load_data_page(h, data, size);
                if (page_n_ == 0) continue;
                return true;
            default:
                continue;  // index pages and unknown kinds carry no values
        }
    }
    return false;
}

// Decodes a dictionary page into dict_fixed_ or, for variable-length values, dict_var_. Dictionary
// indices are later looked up there, so the decoded entries must stay unchanged until the chunk's
// pages have been read.
void ColumnReader::load_dictionary(const PageHeader& h, const uint8_t* data, size_t size) {
    if (!h.dictionary_page) corrupt("dictionary page without its header");
    const auto& d = *h.dictionary_page;
    if (d.encoding != Encoding::Plain && d.encoding != Encoding::PlainDictionary)
        corrupt("dictionary page with unsupported encoding " + std::string(encoding_name(d.encoding)));
    if (d.num_values < 0) corrupt("dictionary page with a negative value count");
    // Every entry a value could use: a larger dictionary is memory the
    // chunk's values never need.
    if (d.num_values > chunk_values_) corrupt("dictionary holds more entries than its column chunk has values");
    ScratchBuffer& buf = dict_buf_;
    buf.resize(size_t(h.uncompressed_page_size));
    decompress(codec_, data, size, buf.data(), buf.size());
    size_t n = size_t(d.num_values);
    dict_fixed_.clear();
    dict_var_.bytes.clear();
    dict_var_.offsets.assign(1, 0);
    // A boolean has width 1 here, but plain pages pack eight to a byte, so the copy below would
    // misread them.
    if (desc_.physical == PhysicalType::Boolean) corrupt("dictionary for a boolean column");
    if (width_ > 0) {
        // Dividing the size avoids the overflow that multiplying the count could cause.
        if (n > buf.size() / size_t(width_)) corrupt("dictionary page truncated");
        dict_fixed_.assign(buf.data(), buf.data() + n * size_t(width_));
    } else {
        // Each entry takes at least its 4-byte length, so 4000 bytes cannot hold more than 1000
        // entries. This catches an impossible count before the loop starts.
        if (n > buf.size() / 4) corrupt("dictionary page truncated");
        // A plain dictionary has the same layout as a plain page, so a temporary reader decodes
        // it. dict_var_ is moved into the batch and back to reuse its memory. It is also passed as
        // an argument while moved from, which PlainBytes mode does not look at.
        PageValues pv;
        pv.mode = PageValues::PlainBytes;
        pv.p = buf.data();
        pv.end = buf.data() + buf.size();
        LeafBatch tmp;
        tmp.var = std::move(dict_var_);
        pv.take(n, tmp, dict_fixed_, dict_var_, 0);
        dict_var_ = std::move(tmp.var);
    }
    dict_size_ = n;
    has_dict_ = true;
    // The decompressed copy stays for the next dictionary, beside the
    // values decoded from it.
    dict_held_ = buf.capacity() + dict_fixed_.capacity() + dict_var_.bytes.capacity() +
                 dict_var_.offsets.capacity() * sizeof(int64_t);
    recount();
}

// Puts the page's uncompressed bytes into the buffer shared between columns and returns their
// start. An uncompressed page is copied as well, so that both cases leave the values in the same
// place. The pointer lasts until the next page is loaded there by any column, and page_shared_
// tells read_records to move the rest out before that.
const uint8_t* ColumnReader::page_data(const uint8_t* data, size_t size, size_t uncompressed, bool compressed) {
    ScratchBuffer& buf = shared_page_;
    page_shared_ = true;
    if (!compressed || codec_ == Codec::Uncompressed) {
        if (size != uncompressed) corrupt("uncompressed page size does not match its header");
        buf.resize(size);
        if (size) std::memcpy(buf.data(), data, size);
        return buf.data();
    }
    buf.resize(uncompressed);
    decompress(codec_, data, size, buf.data(), uncompressed);
    return buf.data();
}

// Decides whether to stream a page and, if so, opens the inflater. The page must expand far
// enough, have a suitable encoding, exceed the memory limit if held, and use a codec that can
// stream. With 100000 page bytes, 100000000 uncompressed give a ratio of 1000 and qualify, while
// 25500000 give exactly 255 and are held. On false nothing has changed and the caller decompresses
// the page whole.
bool ColumnReader::stream_page(Encoding enc, const uint8_t* data, size_t size, size_t uncompressed,
                               size_t page_bytes) {
    if (uncompressed / kStreamRatio <= page_bytes) return false;
    // Only encodings read through one position in order can be streamed;
    // the others (booleans, and those that read several parts of the page
    // at once) stay within their bytes' worth anyway or are held.
    const bool one_position = (enc == Encoding::Plain && desc_.physical != PhysicalType::Boolean) ||
                              enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary ||
                              enc == Encoding::DeltaBinaryPacked;
    if (!one_position) return false;
    // What the other columns hold. This column's last count is taken out because its previous page
    // is being replaced, and its dictionary, which stays, is added back in the test below.
    const size_t others = share_.held - counted_;
    if (others + dict_held_ + uncompressed <= share_.limit) return false;
    if (!PageInflater::can_stream(codec_, data, size)) return false;
    // The inflater keeps its own copy of the compressed bytes, so `data` may be reused for other
    // pages while this one is still being read.
    stream_.inflater = std::make_unique<PageInflater>(codec_, data, size, uncompressed);
    stream_.len = 0;
    page_shared_ = false;
    return true;
}

// In a v1 page the levels are compressed together with the values and come first. This pulls
// exactly their bytes out of the inflater, which then stands at the first value. Length prefixes
// are kept, so open_levels and stream_def_levels can parse the copy just like a held page.
void ColumnReader::read_stream_levels(Encoding rep, Encoding def, size_t n) {
    stream_levels_.clear();
    auto read = [&](size_t k) {
        // Checked before the resize, so a length read from the page cannot claim more memory than
        // the page has bytes left.
        if (k > stream_.inflater->left()) corrupt("levels truncated");
        const size_t at = stream_levels_.size();
        stream_levels_.resize(at + k);
        stream_.inflater->read(stream_levels_.data() + at, k);
    };
    auto levels = [&](Encoding enc, int16_t max_level) {
        if (enc == Encoding::Rle) {
            read(4);
            uint32_t len;
            std::memcpy(&len, stream_levels_.data() + stream_levels_.size() - 4, 4);
            read(len);
        } else if (enc == Encoding::BitPacked) {
            // Bit-packed levels have no prefix and their size follows from the count: 1000 levels
            // of 2 bits take (2000 + 7) / 8 = 250 bytes.
            read((n * size_t(bit_width_for(uint64_t(max_level))) + 7) / 8);
        } else {
            corrupt("unsupported level encoding " + std::string(encoding_name(enc)));
        }
    };
    if (desc_.max_rep > 0) levels(rep, desc_.max_rep);
    if (desc_.max_def > 0) levels(def, desc_.max_def);
}

// Replaces this column's last contribution to the shared total with its current one. With 100 held
// in all, of which 30 were counted for this column, and 50 now, the total becomes 120. It must run
// whenever dict_held_ or page_held_ changes, or stream_page judges the limit by old numbers.
void ColumnReader::recount() {
    const size_t now = dict_held_ + page_held_;
    share_.held = share_.held - counted_ + now;
    counted_ = now;
}

namespace {

// The byte length of RLE levels: a v1 page prefixes it, a v2 page's header
// gives it. Moves `p` past the prefix; none when the levels would run past
// `end`.
std::optional<size_t> rle_levels_length(const uint8_t*& p, const uint8_t* end, bool length_prefixed,
                                        size_t v2_len) {
    size_t len = v2_len;
    if (length_prefixed) {
        if (end - p < 4) return std::nullopt;
        uint32_t l;
        std::memcpy(&l, p, 4);
        p += 4;
        len = l;
    }
    if (len > size_t(end - p)) return std::nullopt;
    return len;
}

}  // namespace

// Sets up a decoder for one kind of level and moves `p` past its bytes. False means that no
// decoder was set because a single run says every level is max_level, so the caller can treat the
// page as having no nulls. `p` moves in that case too, since the next levels or the values follow.
bool ColumnReader::open_levels(Encoding enc, const uint8_t*& p, const uint8_t* end, int16_t max_level,
                              LevelDecoder& out, size_t n, bool length_prefixed, size_t v2_len, bool may_skip) {
    int bw = bit_width_for(uint64_t(max_level));
    if (enc == Encoding::Rle) {
        const auto found = rle_levels_length(p, end, length_prefixed, v2_len);
        if (!found) corrupt("levels truncated");
        const size_t len = *found;
        if (may_skip && single_rle_run(p, len, bw, n, uint32_t(max_level))) {
            p += len;
            return false;
        }
        out = LevelDecoder::hybrid(p, len, bw);
        p += len;
    } else if (enc == Encoding::BitPacked) {
        // This encoding ignores the prefix arguments, because its length comes from the value
        // count.
        size_t len = (n * size_t(bw) + 7) / 8;
        if (len > size_t(end - p)) corrupt("levels truncated");
        out = LevelDecoder::bit_packed(p, len, bw);
        p += len;
    } else {
        corrupt("unsupported level encoding " + std::string(encoding_name(enc)));
    }
    return true;
}

// Decodes the next stretch of levels, at most kLevelWindow of them. Repetition and definition
// windows cover the same page positions, from win_start_ up to win_end_, so one index serves both.
// The decoders run forward, so a stretch must be consumed before the next is fetched.
void ColumnReader::next_level_window() {
    const size_t len = std::min(kLevelWindow, page_n_ - win_end_);
    win_start_ = win_end_;
    win_end_ += len;
    auto fill = [&](LevelDecoder& dec, std::vector<int16_t>& win, int16_t max_level) {
        win.resize(len);
        if (dec.get(win.data(), len) != len) corrupt("levels truncated");
        // Taking the largest level and comparing once replaces a test for each level.
        int16_t mx = 0;
        for (int16_t v : win) mx = std::max(mx, v);
        if (mx > max_level) corrupt("level above its maximum");
    };
    if (desc_.max_rep > 0) fill(rep_levels_, win_rep_, desc_.max_rep);
    if (def_window_) fill(def_levels_, win_def_, desc_.max_def);
}

// For flat columns, whose definition levels are single bits. The levels stay encoded and are
// turned straight into validity bytes later, with no window of 16-bit levels. False means that
// every entry is valid and nothing was set up; otherwise `non_null` holds the page's exact count.
bool ColumnReader::stream_def_levels(const uint8_t*& p, const uint8_t* end, size_t n, bool length_prefixed,
                                     size_t v2_len, size_t& non_null) {
    const auto found = rle_levels_length(p, end, length_prefixed, v2_len);
    if (!found) corrupt("levels truncated");
    const size_t len = *found;
    const uint8_t* levels = p;
    p += len;
    if (single_rle_run(levels, len, 1, n, 1)) return false;
    def_stream_ = RleDecoder(levels, len, 1);
    // Counting runs on a copy, which leaves def_stream_ at the first level for consume_levels. It
    // also shows up front whether the page has all n levels.
    RleDecoder count = def_stream_;
    if (count.get_matches(1, nullptr, n, non_null) != n) corrupt("levels truncated");
    def_streamed_ = true;
    return true;
}

// Opens one data page: levels first, then the values behind them. A v1 page is compressed as a
// whole, whereas a v2 page keeps its levels uncompressed in front. Either may be held or streamed,
// and both paths end with `p` and `end` around the value bytes that are available.
void ColumnReader::load_data_page(const PageHeader& h, const uint8_t* data, size_t size) {
    page_n_ = page_pos_ = 0;
    def_streamed_ = false;
    size_t streamed_non_null = 0;
    size_t n;
    Encoding enc;
    const uint8_t* p;
    const uint8_t* end;
    bool def_filled = false;
    win_start_ = win_end_ = 0;
    // Ends streaming of the previous page. read_records also takes an existing inflater as the
    // sign that the current page is streamed.
    stream_.inflater.reset();
    bool streamed = false;
    if (h.type == PageType::DataPage) {
        if (!h.data_page) corrupt("data page without its header");
        const auto& d = *h.data_page;
        if (d.num_values < 0 || d.num_values > kMaxPageValues) corrupt("page value count out of range");
        n = size_t(d.num_values);
        enc = d.encoding;
        streamed = stream_page(enc, data, size, size_t(h.uncompressed_page_size), size);
        if (streamed) {
            read_stream_levels(d.repetition_level_encoding, d.definition_level_encoding, n);
            p = stream_levels_.data();
            end = p + stream_levels_.size();
        } else {
            p = page_data(data, size, size_t(h.uncompressed_page_size), true);
            end = p + h.uncompressed_page_size;
        }
        if (desc_.max_rep > 0)
            open_levels(d.repetition_level_encoding, p, end, desc_.max_rep, rep_levels_, n, true, 0);
        if (desc_.max_def > 0) {
            if (flat_ && d.definition_level_encoding == Encoding::Rle)
                def_filled = stream_def_levels(p, end, n, true, 0, streamed_non_null);
            else
                def_filled =
                    open_levels(d.definition_level_encoding, p, end, desc_.max_def, def_levels_, n, true, 0, true);
        }
    } else {
        if (!h.data_page_v2) corrupt("data page without its header");
        const auto& d = *h.data_page_v2;
        if (d.num_values < 0 || d.num_values > kMaxPageValues) corrupt("page value count out of range");
        n = size_t(d.num_values);
        enc = d.encoding;
        if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0 ||
            size_t(d.repetition_levels_byte_length) + size_t(d.definition_levels_byte_length) > size ||
            size_t(d.repetition_levels_byte_length) + size_t(d.definition_levels_byte_length) >
                size_t(h.uncompressed_page_size))
            corrupt("page levels larger than the page");
        size_t lvl = size_t(d.repetition_levels_byte_length) + size_t(d.definition_levels_byte_length);
        size_t vsize = size - lvl;
        size_t usize = size_t(h.uncompressed_page_size) - lvl;
        // With 1000 bytes in the file, 40 of levels and 5040 uncompressed, there are 960 value
        // bytes that expand to 5000. Values stored uncompressed take up just what the file holds,
        // so that size is used instead.
        if (!d.is_compressed) usize = vsize;
        // Levels of a held v2 page are read where they lie in `data`. read_records later copies
        // the unread ones together with the values.
        const uint8_t* lp = data;
        if (d.is_compressed && (streamed = stream_page(enc, data + lvl, vsize, usize, size))) {
            // The levels stay readable once `data` is reused for other pages.
            stream_levels_.assign(data, data + lvl);
            lp = stream_levels_.data();
        }
        const uint8_t* lend = lp + lvl;
        if (desc_.max_rep > 0)
            open_levels(Encoding::Rle, lp, lend, desc_.max_rep, rep_levels_, n, false,
                          size_t(d.repetition_levels_byte_length));
        else
            lp += d.repetition_levels_byte_length;
        // lp stands at the definition levels in either case, because a column without repetition
        // steps over whatever repetition bytes the header declares.
        if (desc_.max_def > 0 && flat_)
            def_filled = stream_def_levels(lp, lend, n, false, size_t(d.definition_levels_byte_length),
                                           streamed_non_null);
        else if (desc_.max_def > 0)
            def_filled = open_levels(Encoding::Rle, lp, lend, desc_.max_def, def_levels_, n, false,
                                       size_t(d.definition_levels_byte_length), true);
        if (!streamed) {
            p = page_data(data + lvl, vsize, usize, d.is_compressed);
            end = p + usize;
        }
    }
    if (int64_t(n) > chunk_values_left_) corrupt("page holds more values than its column chunk");
    chunk_values_left_ -= int64_t(n);
    if (streamed) {
        // Starting from end() keeps nothing of the old window and fills it afresh. For a v1 page
        // the levels have already been taken from the inflater, so the first byte here belongs to
        // the values.
        p = stream_.refill(stream_.end(), kStreamWindow);
        end = stream_.end();
    }
    size_t non_null = n;
    bool all_valid = true;
    if (def_streamed_) {
        non_null = streamed_non_null;
        all_valid = non_null == n;
    } else if (def_filled) {
        // Plain values and dictionary indices are read as the levels come:
        // only encodings that check their count against the page's (and
        // indices of no bytes) need a pass over the levels ahead.
        const bool as_they_come = enc == Encoding::Plain || enc == Encoding::PlainDictionary ||
                                  enc == Encoding::RleDictionary || enc == Encoding::Rle;
        if (!as_they_come || p == end) {
            size_t read = 0;
            non_null = def_levels_.count(desc_.max_def, n, read);
            if (read != n) corrupt("levels truncated");
            all_valid = non_null == n;
        } else {
            // Not known without a pass over the levels, so nulls are assumed and the levels will
            // be decoded in windows. non_null stays at n, which is an upper bound.
            all_valid = false;
        }
    }
    set_values(enc, p, size_t(end - p), non_null);
    if (streamed) {
        // Has to follow set_values, which resets the reader and with it this pointer.
        values_.stream = &stream_;
        // The decoder was given the first window as if it were the whole page. Resuming at the
        // same place with the same bytes tells it whether more will come.
        if (values_.mode == PageValues::Dict)
            values_.rle.resume(values_.rle.rest(), values_.rle.rest_size(), !stream_.done());
    }
    // Set after the checks above, so a page that fails one of them is not left open.
    page_n_ = n;
    page_all_valid_ = all_valid;
    def_window_ = def_filled && !def_streamed_ && !page_all_valid_;
}

// Points values_ at the page's value bytes and picks the mode from the encoding and the column's
// type. `non_null` must be exact for the delta and split encodings, whose decoders are given it,
// and for a dictionary page without bytes. Elsewhere it is not used, and a shortage shows up in
// take.
void ColumnReader::set_values(Encoding enc, const uint8_t* data, size_t size, size_t non_null) {
    PageValues& v = values_;
    v.reset();
    v.width = width_;
    v.p = data;
    v.end = data + size;
    const bool boolean = desc_.physical == PhysicalType::Boolean;
    switch (enc) {
        case Encoding::Plain:
            v.mode = boolean ? PageValues::PlainBool : width_ > 0 ? PageValues::PlainFixed : PageValues::PlainBytes;
            return;
        case Encoding::PlainDictionary:
        case Encoding::RleDictionary: {
            if (!has_dict_) corrupt("dictionary-encoded page without a dictionary");
            // A page of nothing but nulls may leave out even the byte that gives the index width.
            if (size == 0) {
                if (non_null) corrupt("dictionary indices truncated");
                v.mode = PageValues::Dict;
                return;
            }
            // The first byte is the width of the indices in bits. Indices are decoded into 32-bit
            // integers, so a larger width has nowhere to go.
            int bw = data[0];
            if (bw > 32) corrupt("dictionary index width out of range");
            v.mode = PageValues::Dict;
            v.rle = RleDecoder(data + 1, size - 1, bw);
            return;
        }
        case Encoding::Rle:
            if (!boolean) corrupt("RLE values on a non-boolean column");
            if (size < 4) corrupt("RLE values truncated");
            {
                // Boolean runs carry their own 4-byte length, and bytes after it are left alone.
                uint32_t len;
                std::memcpy(&len, data, 4);
                if (len > size - 4) corrupt("RLE values truncated");
                v.mode = PageValues::RleBool;
                v.rle = RleDecoder(data + 4, len, 1);
            }
            return;
        case Encoding::DeltaBinaryPacked:
            if (desc_.physical != PhysicalType::Int32 && desc_.physical != PhysicalType::Int64)
                corrupt("DELTA_BINARY_PACKED on a non-integer column");
            v.mode = PageValues::Delta;
            v.delta = DeltaDecoder(data, size, non_null);
            // Found when the page is opened rather than halfway through a batch. More values than
            // needed are accepted.
            if (v.delta.total() < non_null) corrupt("DELTA_BINARY_PACKED holds too few values");
            return;
        case Encoding::DeltaLengthByteArray:
        case Encoding::DeltaByteArray:
            if (desc_.physical != PhysicalType::ByteArray && desc_.physical != PhysicalType::FixedLenByteArray)
                corrupt(std::string(encoding_name(enc)) + " on a non-binary column");
            if (enc == Encoding::DeltaLengthByteArray) {
                v.mode = PageValues::DeltaLength;
                v.delta_length = DeltaLengthDecoder(data, size, non_null);
            } else {
                v.mode = PageValues::DeltaBytes;
                v.delta_bytes = DeltaByteArrayDecoder(data, size, non_null);
            }
            return;
        case Encoding::ByteStreamSplit:
            // Booleans need their own test, as their width of 1 would pass the first.
            if (width_ <= 0 || boolean) corrupt("BYTE_STREAM_SPLIT on a variable-width column");
            v.mode = PageValues::Split;
            v.split = ByteStreamSplitDecoder(data, size, size_t(width_), non_null);
            return;
        default:
            corrupt("unsupported encoding " + std::string(encoding_name(enc)) + " (" +
                    std::to_string(int(enc)) + ")");
    }
}

// Splits the range at the borders of the level windows, so that each call of consume_levels lies
// within one. When there is no repetition and definition levels are not windowed, the whole range
// goes through at once.
void ColumnReader::consume(size_t from, size_t to, LeafBatch& out) {
    if (desc_.max_rep == 0 && !def_window_) {
        consume_levels(from, to, out);
        return;
    }
    while (from < to) {
        if (from == win_end_) next_level_window();
        const size_t c = std::min(to, win_end_);
        consume_levels(from, c, out);
        from = c;
    }
}

// Appends the levels or validity of one stretch and then its values. The order matters, because
// the levels tell how many values to take. If windows are in use, the range must lie within the
// current one.
void ColumnReader::consume_levels(size_t from, size_t to, LeafBatch& out) {
    if (from == to) return;
    size_t non_null = to - from;
    // Levels of this stretch, which the window holds when it is needed.
    const size_t n = to - from;
    const int16_t* def = def_window_ ? win_def_.data() + (from - win_start_) : nullptr;
    const int16_t* rep = desc_.max_rep > 0 ? win_rep_.data() + (from - win_start_) : nullptr;
    if (flat_) {
        if (def_streamed_ && !page_all_valid_) {
            // Empty validity stands for a batch without nulls so far. The first page that may have
            // some fills in ones for the entries before it: after 300 valid entries, 300 ones are
            // written and this stretch follows. out.entries must therefore not be raised until the
            // end.
            if (out.validity.empty()) out.validity.assign(size_t(out.entries), 1);
            const size_t base = out.validity.size();
            out.validity.resize(base + (to - from));
            if (def_stream_.get_matches(1, out.validity.data() + base, to - from, non_null) != to - from)
                corrupt("levels truncated");
            out.nulls += int64_t(to - from - non_null);
        } else if (desc_.max_def > 0 && !page_all_valid_) {
            if (out.validity.empty()) out.validity.assign(size_t(out.entries), 1);
            non_null = 0;
            for (size_t i = 0; i < n; ++i) {
                uint8_t v = def[i] == 1;
                out.validity.push_back(v);
                non_null += v;
            }
            out.nulls += int64_t(to - from - non_null);
        } else if (!out.validity.empty()) {
            // Once a batch has validity bytes they must cover all its entries, so valid ones are
            // written out too.
            out.validity.insert(out.validity.end(), to - from, 1);
        }
    } else if (desc_.max_def > 0 && page_all_valid_) {
        out.def.insert(out.def.end(), to - from, desc_.max_def);
    } else if (desc_.max_def > 0) {
        out.def.insert(out.def.end(), def, def + n);
        non_null = 0;
        const int16_t md = desc_.max_def;
        // A value is stored when the level reaches the maximum. Anything lower is a null or an
        // empty list at some depth and has no value in the page.
        for (size_t i = 0; i < n; ++i) non_null += def[i] == md;
    }
    if (rep) out.rep.insert(out.rep.end(), rep, rep + n);
    out.entries += int64_t(to - from);
    values_.take(non_null, out, dict_fixed_, dict_var_, dict_size_);
    out.values += int64_t(non_null);
}

// Reads up to n records and then makes the column independent of the shared buffer, so columns can
// be read in turn. It also brings the memory count up to date.
int64_t ColumnReader::read_records(int64_t n, LeafBatch& out) {
    int64_t got = read_into(n, out);
    // Other columns decompress into the shared buffer before this one reads
    // again.
    if (page_shared_ && page_pos_ < page_n_) {
        // The levels still to be read go first, then the values.
        const size_t def = def_streamed_ ? def_stream_.rest_size() : def_window_ ? def_levels_.rest_size() : 0;
        const size_t rep = desc_.max_rep > 0 ? rep_levels_.rest_size() : 0;
        const size_t rest = values_.rest_size();
        // Only the rest: a wide file keeps a page of each of thousands of
        // columns open at once.
        page_buf_.resize(rep + def + rest);
        uint8_t* to = page_buf_.data();
        if (rep) std::memcpy(to, rep_levels_.rest(), rep);
        // Done even when no bytes are left, so that the decoder does not go on pointing into a
        // buffer that others will overwrite.
        if (desc_.max_rep > 0) rep_levels_.moved_to(to);
        if (def) std::memcpy(to + rep, def_streamed_ ? def_stream_.rest() : def_levels_.rest(), def);
        if (def_streamed_) def_stream_.moved_to(to + rep);
        else if (def_window_) def_levels_.moved_to(to + rep);
        values_.move_to(to + rep + def);
        // The rest of the page now belongs to this column, so later calls read it from page_buf_
        // without copying again.
        page_shared_ = false;
    }
    if (page_pos_ >= page_n_) {
        page_held_ = 0;
    } else if (stream_.inflater) {
        page_held_ = stream_.inflater->held_bytes() + stream_.window.capacity() + stream_levels_.capacity();
    } else {
        page_held_ = page_buf_.size();
    }
    recount();
    return got;
}

// Goes through pages and chunks until n records are complete or the file ends. Without repetition
// an entry is a row and counting suffices. With repetition a record starts at level 0 and its end
// shows only at the next 0 or at the end of the chunk, so reading goes on after the n-th record
// has begun.
int64_t ColumnReader::read_into(int64_t n, LeafBatch& out) {
    int64_t got = 0;
    // Packed columns hold only their values, which may be few.
    if (!packed_ && desc_.max_rep == 0 && width_ > 0 && size_t(n) <= kMaxReserveBytes / size_t(width_)) {
        // The old capacity tells whether reserve took new memory, and map_buffer_now is called
        // just for that case.
        const size_t had = out.fixed.capacity();
        out.fixed.reserve(out.fixed.size() + size_t(n) * size_t(width_));
        if (out.fixed.capacity() != had) map_buffer_now(out.fixed.data(), out.fixed.capacity());
    }
    while (true) {
        if (desc_.max_rep == 0 && got == n) return got;
        if (page_pos_ >= page_n_) {
            if (!in_chunk_ || !next_page()) {
                if (in_chunk_) {
                    // The pages are used up, so the rows counted must reach what the row group
                    // declares. Otherwise this column would fall out of step with the others.
                    if (chunk_rows_read_ < chunk_rows_) corrupt("column chunk holds fewer rows than its row group");
                    in_chunk_ = false;
                }
                // With repetition this is where a full batch ends if its last record is also the
                // chunk's last, as records do not continue into another chunk.
                if (got == n) return got;
                if (!open_next_chunk()) return got;
                continue;
            }
        }
        size_t from = page_pos_;
        size_t i = page_pos_;
        if (desc_.max_rep == 0) {
            int64_t want = std::min(n - got, chunk_rows_ - chunk_rows_read_);
            // All the chunk's rows have been read, yet a page still has entries.
            if (want == 0) corrupt("column chunk holds more rows than its row group");
            size_t take = std::min(size_t(want), page_n_ - page_pos_);
            i += take;
            got += int64_t(take);
            chunk_rows_read_ += int64_t(take);
        } else {
            if (i == win_end_) next_level_window();
            const int16_t* rep = win_rep_.data();
            // A chunk whose first level is not 0 would continue a record that has no beginning.
            // The flag is set for each chunk and cleared after this one test.
            if (expect_record_start_ && rep[i - win_start_] != 0) corrupt("column chunk starts inside a record");
            expect_record_start_ = false;
            for (; i < win_end_; ++i) {
                if (rep[i - win_start_] == 0) {
                    // This 0 begins record n + 1, which is left for the next call. With levels 0 1
                    // 1 0 1 0 and n = 2, the loop stops at index 5 and entries 0 to 4 are
                    // consumed.
                    if (got == n) break;
                    if (chunk_rows_read_ == chunk_rows_) corrupt("column chunk holds more rows than its row group");
                    ++got;
                    ++chunk_rows_read_;
                }
            }
        }
        consume(from, i, out);
        page_pos_ = i;
        // A record's levels may go on past the window: only a full batch
        // stops inside it.
        if (desc_.max_rep == 0 ? i < page_n_ : i < win_end_) return got;
    }
}

}  // namespace velmora::formats
