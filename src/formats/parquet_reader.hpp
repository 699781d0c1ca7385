#pragma once
// Reads Parquet files into record batches.
//
// Batches hold kDefaultBatchSize rows (the last one fewer), or fewer when a
// byte budget is set, and run across row group boundaries, so a file's
// batches depend only on its footer and the options. Memory
// stays bounded by one page of each selected column plus one batch: pages are
// decompressed one at a time into a buffer the columns share, and what a
// batch leaves of a page waits in a buffer its column keeps for the whole
// file. Bytes already in memory are decoded in place.
//
// Malformed, truncated, encrypted or otherwise unreadable files give an
// error, never a crash.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basics/result.hpp"
#include "formats/arrow_array.hpp"
#include "formats/byte_source.hpp"
#include "formats/decode_buffers.hpp"
#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

inline constexpr int64_t kDefaultBatchSize = 65536;
inline constexpr size_t kDefaultPageShare = size_t(96) << 20;

struct ReadOptions {
    // The most rows in a batch.
    int64_t batch_size = kDefaultBatchSize;
    // When not 0, fewer rows per batch so that a batch's decoded columns
    // take about this many bytes (at least one row): a file of thousands of
    // columns then reads in small batches rather than holding rows x columns
    // of them.
    size_t batch_bytes = 0;
    // Top-level fixed-width columns with nulls come as packed arrays (see
    // Array): their nulls cost a validity byte, not a value slot.
    bool packed_nulls = false;
    // Top-level columns to decode, by name; all when absent. Batches keep the
    // file's column order.
    std::optional<std::vector<std::string>> columns;
    // Page buffers shared with earlier and later readers; each reader has
    // its own when absent.
    std::shared_ptr<DecodeBuffers> buffers;
    // The memory the pages and dictionaries columns hold between batches
    // may take: past it, a page that expands more than 255 times its bytes
    // in the file is decompressed as it is read rather than held.
    size_t page_share = kDefaultPageShare;
};

struct ColumnDescriptor;
struct FileSchema;
class RecordBatchReader;

class ParquetFile : public std::enable_shared_from_this<ParquetFile> {
public:
    // Reads and checks the footer.
    static Result<std::shared_ptr<ParquetFile>> open(std::shared_ptr<ByteSource> source);
    ~ParquetFile();

    const FileMetaData& metadata() const { return meta_; }
    // The Arrow-level fields of the whole file.
    const std::vector<Field>& schema() const { return fields_; }
    int64_t num_rows() const { return meta_.num_rows; }
    // Leaf column `leaf`, whose chunk every row group holds: its name and
    // depth in the schema (see parquet_schema.hpp).
    const ColumnDescriptor& column(size_t leaf) const;

    Result<std::unique_ptr<RecordBatchReader>> reader(const ReadOptions& options = {}) const;

private:
    ParquetFile() = default;
    std::shared_ptr<ByteSource> source_;
    std::vector<uint8_t> footer_;
    FileMetaData meta_;
    std::unique_ptr<FileSchema> schema_;
    std::vector<Field> fields_;
    friend class RecordBatchReader;
};

class RecordBatchReader {
public:
    ~RecordBatchReader();
    const std::vector<Field>& schema() const { return fields_; }
    // The next batch; nothing once the file is exhausted. After an error the
    // reader stays failed.
    Result<std::optional<RecordBatch>> next();
    // The same, decoded into `batch`: the buffers it holds from an earlier
    // call (of this reader or another) are reused, so a long read stops
    // allocating once warm. False at the end, with `batch` left without rows
    // but holding its buffers for the next reader.
    Result<bool> next(RecordBatch& batch);

private:
    struct State;
    explicit RecordBatchReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::vector<Field> fields_;
    friend class ParquetFile;
};

// Convenience for tests and small files: every batch of a file.
Result<std::vector<RecordBatch>> read_parquet_batches(std::shared_ptr<ByteSource> source,
                                                      const ReadOptions& options = {});

}  // namespace velmora::formats
