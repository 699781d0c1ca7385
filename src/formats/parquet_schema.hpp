#pragma once
// How a Parquet schema (a flat list of elements forming a tree, with
// repetition and logical annotations) becomes Arrow-level fields, and for
// each field the definition/repetition levels that rebuild its values from
// the leaf columns.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/arrow_array.hpp"
#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

// One leaf column of the file.
struct ColumnDescriptor {
    std::vector<std::string> path;
    PhysicalType physical = PhysicalType::Int32;
    int32_t type_length = 0;
    int16_t max_def = 0;
    int16_t max_rep = 0;
};

// The plan for one Arrow field. A slot of this node exists for a leaf entry
// whose repetition level is at most `rep` and whose definition level is at
// least `def_present`; the slot is valid when the level reaches
// `def_defined`. List items start at `def_defined + 1`.
struct FieldNode {
    enum Kind : uint8_t { Leaf, Struct, List };
    Kind kind = Leaf;
    Field field;
    int16_t def_present = 0;
    int16_t def_defined = 0;
    int16_t rep = 0;
    int leaf = -1;        // Leaf: index into the file's columns
    int first_leaf = -1;  // the leaf whose levels shape this node
    std::vector<FieldNode> children;
};

struct FileSchema {
    std::vector<ColumnDescriptor> columns;
    std::vector<FieldNode> fields;  // top level, in schema order
};

// Throws ParquetError on a malformed schema.
FileSchema build_file_schema(const FileMetaData& meta);

// Keeps `field` in step with `node` after a type override (nested children
// included).
void refresh_field_types(FieldNode& node);

}  // namespace velmora::formats
