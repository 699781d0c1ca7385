#pragma once
// Writes record batches as Parquet files.
//
// Layout choices: data pages v1 (every reader handles them, and with levels
// this small the v2 split buys nothing), ZSTD by default (fast and well
// supported), dictionary encoding for string and binary columns whose
// distinct values stay small (run ids and metric names repeat on every row),
// PLAIN for numbers. Row groups of up to `row_group_rows` rows, pages of
// about `page_bytes` bytes cut at row boundaries.
//
// Supported columns: booleans, integers of every width, Float32/Float64,
// Utf8/Binary, and lists of these, each nullable or not.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "formats/arrow_array.hpp"
#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

struct WriterOptions {
    Codec codec = Codec::Zstd;
    int compression_level = 1;
    int64_t row_group_rows = 1 << 20;
    int64_t page_bytes = 1 << 20;
    bool dictionary = true;
    // A dictionary larger than this falls back to PLAIN for its chunk.
    int64_t dictionary_limit_bytes = 1 << 20;
    std::string created_by = "velmora";
};

// The bytes of a complete Parquet file holding `batch`.
Result<std::vector<uint8_t>> write_parquet(const RecordBatch& batch, const WriterOptions& options = {});

}  // namespace velmora::formats
