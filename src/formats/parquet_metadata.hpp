#pragma once
// The Parquet footer and page headers as plain structs, with the fields this
// reader and writer use; everything else in the metadata is skipped.
//
// A footer may list millions of items, each of a few bytes, so what is kept
// per item is small and never a heap block of its own: names and paths are
// views into the footer's bytes (which the caller keeps alive as long as the
// structs), and a column chunk's path is its schema leaf's.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::formats {

enum class PhysicalType : int32_t {
    Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5, ByteArray = 6,
    FixedLenByteArray = 7,
};
enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };
enum class Encoding : int32_t {
    Plain = 0, PlainDictionary = 2, Rle = 3, BitPacked = 4, DeltaBinaryPacked = 5,
    DeltaLengthByteArray = 6, DeltaByteArray = 7, RleDictionary = 8, ByteStreamSplit = 9,
};
enum class Codec : int32_t {
    Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7,
};
enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

namespace converted {
inline constexpr int32_t Utf8 = 0, Map = 1, MapKeyValue = 2, List = 3, Enum = 4, Decimal = 5,
                         Date = 6, TimeMillis = 7, TimeMicros = 8, TimestampMillis = 9,
                         TimestampMicros = 10, Uint8 = 11, Uint16 = 12, Uint32 = 13, Uint64 = 14,
                         Int8 = 15, Int16 = 16, Int32 = 17, Int64 = 18, Json = 19, Bson = 20,
                         Interval = 21;
}

// The logical-type union, reduced to what decides a column's type here.
struct LogicalType {
    enum Kind : int16_t {
        None = 0, String = 1, Map = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, Time = 7,
        Timestamp = 8, Integer = 10, Unknown = 11, Json = 12, Bson = 13, Uuid = 14, Float16 = 15,
        Other = 99,
    };
    Kind kind = None;
    int8_t bit_width = 0;    // Integer
    bool is_signed = true;   // Integer
    int32_t time_unit = 0;   // Time, Timestamp: 1 millis, 2 micros, 3 nanos
};

struct SchemaElement {
    std::optional<PhysicalType> type;  // absent on groups
    int32_t type_length = 0;
    Repetition repetition = Repetition::Required;
    bool has_repetition = false;
    std::string_view name;
    int32_t num_children = 0;
    std::optional<int32_t> converted_type;
    int32_t scale = 0;
    int32_t precision = 0;
    LogicalType logical;
};

// The distinct encodings of a chunk, in the order first listed. Only the
// writer needs them; a footer listing more than fit keeps the first ones.
class EncodingList {
public:
    EncodingList() = default;
    EncodingList(std::initializer_list<Encoding> encodings) {
        for (Encoding e : encodings) push_back(e);
    }
    void push_back(Encoding e) {
        for (uint8_t i = 0; i < count_; ++i)
            if (items_[i] == e) return;
        if (count_ < items_.size()) items_[count_++] = e;
    }
    const Encoding* begin() const { return items_.data(); }
    const Encoding* end() const { return items_.data() + count_; }
    size_t size() const { return count_; }

private:
    std::array<Encoding, 4> items_{};
    uint8_t count_ = 0;
};

struct ColumnMetaData {
    PhysicalType type = PhysicalType::Int32;
    EncodingList encodings;
    Codec codec = Codec::Uncompressed;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    int64_t data_page_offset = 0;
    std::optional<int64_t> dictionary_page_offset;
    // Nulls in the chunk, when the writer recorded them.
    std::optional<int64_t> null_count;
};

struct ColumnChunk {
    std::string_view file_path;  // empty when the chunk is in this file
    int64_t file_offset = 0;
    ColumnMetaData meta;
};

struct RowGroup {
    std::vector<ColumnChunk> columns;
    int64_t total_byte_size = 0;
    int64_t num_rows = 0;
};

struct KeyValue {
    std::string_view key;
    std::optional<std::string_view> value;
};

struct FileMetaData {
    int32_t version = 1;
    std::vector<SchemaElement> schema;
    int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    // Parsing keeps only the pairs this reader uses (ARROW:schema): a footer
    // may list millions of others.
    std::vector<KeyValue> key_value_metadata;
    std::string_view created_by;
    bool encrypted = false;  // plaintext footer with encryption algorithm set
};

struct DataPageHeader {
    int32_t num_values = 0;
    Encoding encoding = Encoding::Plain;
    Encoding definition_level_encoding = Encoding::Rle;
    Encoding repetition_level_encoding = Encoding::Rle;
};

struct DataPageHeaderV2 {
    int32_t num_values = 0;
    int32_t num_nulls = 0;
    int32_t num_rows = 0;
    Encoding encoding = Encoding::Plain;
    int32_t definition_levels_byte_length = 0;
    int32_t repetition_levels_byte_length = 0;
    bool is_compressed = true;
};

struct DictionaryPageHeader {
    int32_t num_values = 0;
    Encoding encoding = Encoding::Plain;
};

struct PageHeader {
    PageType type = PageType::DataPage;
    int32_t uncompressed_page_size = 0;
    int32_t compressed_page_size = 0;
    std::optional<DataPageHeader> data_page;
    std::optional<DataPageHeaderV2> data_page_v2;
    std::optional<DictionaryPageHeader> dictionary_page;
};

// Parses a footer; the result's names point into `data`, which must outlive
// it. Throws ParquetError on malformed input: an item is refused as soon as
// it ends without a field Parquet requires, row groups listed before the
// schema, and a row group whose chunk count is not the schema's leaf count.
FileMetaData parse_file_metadata(const uint8_t* data, size_t size);
// Parses a page header at `data`; returns its encoded length through
// `header_size`. Throws ParquetError on malformed input.
PageHeader parse_page_header(const uint8_t* data, size_t size, size_t& header_size);

// Writes each chunk's path from its schema leaf.
std::vector<uint8_t> serialize_file_metadata(const FileMetaData& meta);
std::vector<uint8_t> serialize_page_header(const PageHeader& header);

}  // namespace velmora::formats
