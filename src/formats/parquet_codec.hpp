#pragma once
// Page compression codecs. Decompression is told the exact uncompressed size
// from the page header and fails unless the codec produces exactly that.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

std::string_view codec_name(Codec codec);

// Throws ParquetError naming the codec when it is unsupported or the data is
// corrupt.
void decompress(Codec codec, const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size);

// A page decompressed piece by piece, for a page that expands too far to be
// held: only gzip, zstd and brotli can, and each has a streaming decoder
// whose memory does not grow with the page (zstd's window at most 8 MiB).
class PageInflater {
public:
    // Whether `codec`'s data can be read this way here (a zstd frame whose
    // window is larger cannot).
    static bool can_stream(Codec codec, const uint8_t* src, size_t src_size);
    // Keeps a copy of the compressed bytes; `out_size` is the page's size
    // uncompressed, as its header says.
    PageInflater(Codec codec, const uint8_t* src, size_t src_size, size_t out_size);
    ~PageInflater();
    PageInflater(const PageInflater&) = delete;
    PageInflater& operator=(const PageInflater&) = delete;

    // The next min(n, left()) bytes of the page into `out`; throws
    // ParquetError naming the codec when the data is corrupt.
    size_t read(uint8_t* out, size_t n);
    size_t left() const { return left_; }
    // Compressed bytes and decoder state held.
    size_t held_bytes() const;

private:
    struct State;
    std::unique_ptr<State> st_;
    size_t left_ = 0;
};

// Appends the compressed form of `src` to `out`. Supports Uncompressed,
// Snappy, Gzip and Zstd.
void compress(Codec codec, const uint8_t* src, size_t src_size, std::vector<uint8_t>& out,
              int level = 0);

}  // namespace velmora::formats
