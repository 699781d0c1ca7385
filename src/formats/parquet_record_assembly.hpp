#pragma once
// Rebuilds Arrow arrays (structs, lists, maps, nulls at every level) from the
// definition and repetition levels and values of the leaf columns.

#include <cstdint>
#include <vector>

#include "formats/arrow_array.hpp"
#include "formats/parquet_column_reader.hpp"
#include "formats/parquet_schema.hpp"

namespace velmora::formats {

// The array of `node`, typed as `field` (the field it plans), for one batch
// of `rows` records; throws ParquetError when the leaves' levels disagree.
// Consumes the leaves' buffers. With `packed`, a top-level leaf with nulls
// keeps only its non-null values (a packed array).
Array assemble_field(const FieldNode& node, const Field& field, const std::vector<ColumnDescriptor>& columns,
                     std::vector<LeafBatch>& leaves, int64_t rows, bool packed = false);

}  // namespace velmora::formats
