#pragma once
// Columnar in-memory data in the shape of the Arrow data model: typed fields,
// arrays with validity, offsets and children, and record batches. The Parquet
// reader produces these and the writer consumes them; the history conversion
// decides what to do with a column from its type alone.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::formats {

enum class TypeId : uint8_t {
    Null,
    Boolean,
    Int8, Int16, Int32, Int64,
    UInt8, UInt16, UInt32, UInt64,
    Float16, Float32, Float64,
    Utf8, LargeUtf8, Binary, LargeBinary, FixedSizeBinary,
    Date32, Time32, Time64, Timestamp, Decimal, Interval,
    List, LargeList, Struct, Map,
    // Dictionary-encoded values; the array holds the decoded values of
    // `children[0]`'s type.
    Dictionary,
};

std::string_view type_name(TypeId id);

struct Field;

// A data type. Nested types carry their child fields: a list or map has one
// (the item or the key/value entry struct), a struct one per member.
struct DataType {
    TypeId id = TypeId::Null;
    // FixedSizeBinary width; for Decimal the width of its storage (4, 8 or
    // the byte length of a binary decimal).
    int32_t byte_width = 0;
    std::vector<Field> children;

    bool is_numeric() const;  // the eleven integer and float types
    bool is_list() const { return id == TypeId::List || id == TypeId::LargeList; }
    bool is_binary_like() const {
        return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Binary ||
               id == TypeId::LargeBinary;
    }
    std::string to_string() const;
};

struct Field {
    std::string name;
    DataType type;
    bool nullable = true;
};

// Byte width of one value in an array's `values` buffer for fixed-width
// types (0 for variable-width and nested types).
int32_t fixed_width(const DataType& type);

// One column of values. Fixed-width values live in `values` (one slot per
// row, nulls zeroed); binary and string values are `values[offsets[i],
// offsets[i+1])`; lists and maps span `children[0]` rows `offsets[i]` to
// `offsets[i+1]`; structs hold one child per field, each `length` long.
// Booleans take one byte per value. Float16 values are their IEEE half bits.
//
// A packed array (only top-level fixed-width columns, and only when the
// reader is asked for it) keeps just its non-null values in `values`, in row
// order, beside the validity: a column that is mostly null then costs a
// byte per row and its values, not a slot per row. Walk it in row order,
// counting valid rows; `value(i)` does not apply to it.
struct Array {
    DataType type;
    int64_t length = 0;
    int64_t null_count = 0;
    std::vector<uint8_t> validity;  // one byte per row, 1 = valid; empty when no nulls
    std::vector<uint8_t> values;
    std::vector<int64_t> offsets;
    std::vector<Array> children;
    bool packed = false;
    // An indexed array (only non-null top-level string or binary columns,
    // and only handed to the Parquet writer) keeps one uint32 per row in
    // `values`: the index of its value in `children[0]`, an array of the
    // distinct values. A column that repeats a few names on every row then
    // costs its builder an index per row, not a copy of the text.
    // `bytes(i)` does not apply to it.
    bool indexed = false;

    bool is_null(int64_t i) const { return !validity.empty() && validity[size_t(i)] == 0; }
    bool is_valid(int64_t i) const { return !is_null(i); }

    template <class T>
    T value(int64_t i) const {
        T v;
        std::memcpy(&v, values.data() + size_t(i) * sizeof(T), sizeof(T));
        return v;
    }
    std::string_view bytes(int64_t i) const {
        return {reinterpret_cast<const char*>(values.data()) + offsets[size_t(i)],
                size_t(offsets[size_t(i) + 1] - offsets[size_t(i)])};
    }
    std::pair<int64_t, int64_t> list_range(int64_t i) const {
        return {offsets[size_t(i)], offsets[size_t(i) + 1]};
    }
    // The value of a numeric cell widened to a double; nothing for a null
    // cell or a non-numeric type. On a packed array this counts the valid
    // rows before `i`: right, but slow in a loop.
    std::optional<double> numeric_as_f64(int64_t i) const;
};

// A child field of a struct type by exact name (the first when repeated).
const Field* find_child(const DataType& type, std::string_view name, size_t* index = nullptr);

double half_to_double(uint16_t bits);
uint16_t double_to_half(double v);

// Rows of several equally long columns under one schema.
struct RecordBatch {
    std::vector<Field> schema;
    std::vector<Array> columns;
    int64_t num_rows = 0;

    // The column of a top-level field by exact name (the first when
    // repeated), or null.
    const Array* column(std::string_view name) const;
};

// Builders for non-null columns, as the writer's callers assemble them.
Array utf8_array(const std::vector<std::string>& values);
template <class T>
Array primitive_array(TypeId id, const std::vector<T>& values) {
    Array a;
    a.type.id = id;
    a.length = int64_t(values.size());
    a.values.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(a.values.data(), values.data(), a.values.size());
    return a;
}
// A list column over `items` with offsets.size() - 1 rows; the item field is
// named "item" and declared nullable.
Array list_array(Array items, std::vector<int64_t> offsets);

}  // namespace velmora::formats
