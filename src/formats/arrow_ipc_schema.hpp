#pragma once
// The Arrow schema that Arrow-based writers store in a Parquet file's
// "ARROW:schema" metadata (base64 of an IPC schema message). It says what
// the Parquet types alone cannot: half floats, large lists and strings,
// dictionaries, unsigned widths. Only the parts that change a column's type
// here are decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/arrow_array.hpp"

namespace velmora::formats {

struct FieldNode;

// One field of a stored schema. A schema may list millions of fields of a
// few bytes each, so a field is kept in a few words and no heap block of its
// own: its name is a range of the schema's message, its children a run of
// the schema's fields.
struct ArrowField {
    uint32_t name_at = 0, name_size = 0;        // in ArrowSchema::message
    uint32_t first_child = 0, child_count = 0;  // in ArrowSchema::fields
    TypeId id = TypeId::Null;                   // Dictionary when dictionary-encoded,
    TypeId value_id = TypeId::Null;             // and then the type of its values
    bool nullable = false;
};

struct ArrowSchema {
    std::string message;  // the decoded IPC message
    // The top-level fields first, then the children of each field side by
    // side.
    std::vector<ArrowField> fields;
    uint32_t top_level = 0;

    std::string_view name(const ArrowField& f) const { return std::string_view(message).substr(f.name_at, f.name_size); }
    const ArrowField& child(const ArrowField& f, size_t i) const { return fields[f.first_child + i]; }
};

// The fields of the stored schema; nothing when the value is malformed (the
// metadata is advisory, so a bad one is ignored rather than fatal). The
// work is bounded by the schema's size: one that names more fields, or more
// bytes of names, than its bytes can hold (a table or name listed in
// several places) throws ParquetError, so the file is refused as a bad
// footer is.
std::optional<ArrowSchema> decode_arrow_schema(std::string_view base64);

// Overrides the types of `nodes` where the stored schema names a type the
// Parquet schema maps differently and the shapes agree.
void apply_arrow_schema(std::vector<FieldNode>& nodes, const ArrowSchema& arrow);

}  // namespace velmora::formats
