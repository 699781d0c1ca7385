#pragma once
// The Arrow schema that Arrow-based writers store in a Parquet file's
// "ARROW:schema" metadata (base64 of an IPC schema message). It says what
// the Parquet types alone cannot: half floats, large lists and strings,
// dictionaries, unsigned widths. Only the parts that change a column's type
// here are decoded.

#include <optional>
#include <string_view>
#include <vector>

#include "formats/arrow_array.hpp"

namespace velmora::formats {

struct FieldNode;

// The fields of the stored schema; nothing when the value is malformed (the
// metadata is advisory, so a bad one is ignored rather than fatal). The
// work is bounded by the schema's size: one that names more fields, or more
// bytes of names, than its bytes can hold (a table or name listed in
// several places) throws ParquetError, so the file is refused as a bad
// footer is.
std::optional<std::vector<Field>> decode_arrow_schema(std::string_view base64);

// Overrides the types of `nodes` where the stored schema names a type the
// Parquet schema maps differently and the shapes agree.
void apply_arrow_schema(std::vector<FieldNode>& nodes, const std::vector<Field>& arrow);

}  // namespace velmora::formats
