#pragma once
// Page compression codecs. Decompression is told the exact uncompressed size
// from the page header and fails unless the codec produces exactly that.

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

std::string_view codec_name(Codec codec);

// Throws ParquetError naming the codec when it is unsupported or the data is
// corrupt.
void decompress(Codec codec, const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size);

// Appends the compressed form of `src` to `out`. Supports Uncompressed,
// Snappy, Gzip and Zstd.
void compress(Codec codec, const uint8_t* src, size_t src_size, std::vector<uint8_t>& out,
              int level = 0);

}  // namespace velmora::formats
