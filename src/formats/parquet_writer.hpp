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
// A file is written as its batches come: each batch becomes one or more row
// groups, handed to the sink one page at a time (its header, then its body),
// and only the footer waits for the end. A file of any length then costs
// the writer its current batch, one encoded page and the footer's metadata.
//
// Supported columns: booleans, integers of every width, Float32/Float64,
// Utf8/Binary, and lists of these, each nullable or not.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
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

// Takes a file's bytes in order; a failure ends the writing.
using ByteSink = std::function<Status(std::string_view)>;

// One Parquet file written batch by batch into a sink.
class ParquetWriter {
public:
    // Fails on a column the writer cannot write. Nothing reaches the sink
    // before the first batch or the close.
    static Result<ParquetWriter> open(std::vector<Field> schema, ByteSink sink, WriterOptions options = {});

    ParquetWriter(ParquetWriter&&) noexcept;
    ParquetWriter& operator=(ParquetWriter&&) noexcept;
    ~ParquetWriter();

    // Appends the batch's rows (its schema must be the file's) as row
    // groups of at most `row_group_rows` rows.
    Status write(const RecordBatch& batch);
    // Writes the footer; the file is then complete and takes no more rows.
    Status close();

    std::uint64_t bytes_written() const;
    std::int64_t rows_written() const;

private:
    struct State;
    explicit ParquetWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The bytes of a complete Parquet file holding `batch`.
Result<std::vector<uint8_t>> write_parquet(const RecordBatch& batch, const WriterOptions& options = {});

}  // namespace velmora::formats
