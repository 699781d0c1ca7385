#pragma once
// How a Parquet schema (a flat list of elements forming a tree, with
// repetition and logical annotations) becomes Arrow-level fields, and for
// each field the definition/repetition levels that rebuild its values from
// the leaf columns.
//
// A schema's names may be long and its tree deep, so the plan holds each
// name as a view into the footer, once, and a leaf's path as the chain of
// its parents: the only owned copy of a name is in the fields handed out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/arrow_array.hpp"
#include "formats/parquet_metadata.hpp"

namespace velmora::formats {

// A schema element's place in the tree; the root's parent is null and its
// name is in no path.
struct SchemaPlace {
    std::string_view name;
    const SchemaPlace* parent = nullptr;
    int16_t depth = 0;  // names in the path, this one included
};

// One leaf column of the file.
struct ColumnDescriptor {
    const SchemaPlace* place = nullptr;
    PhysicalType physical = PhysicalType::Int32;
    int32_t type_length = 0;
    int16_t max_def = 0;
    int16_t max_rep = 0;

    std::string_view name() const { return place->name; }
    // 1 for a top-level column.
    int depth() const { return place->depth; }
};

// "a.b.c": the column's path, as errors name it.
std::string column_name(const ColumnDescriptor& c);

// The plan for one Arrow field. A slot of this node exists for a leaf entry
// whose repetition level is at most `rep` and whose definition level is at
// least `def_present`; the slot is valid when the level reaches
// `def_defined`. List items start at `def_defined + 1`.
struct FieldNode {
    enum Kind : uint8_t { Leaf, Struct, List };
    Kind kind = Leaf;
    bool nullable = true;
    std::string_view name;
    // The field's own type: a nested type's members are `children`, so
    // only a leaf's type carries fields of its own (a dictionary's values).
    DataType type;
    int16_t def_present = 0;
    int16_t def_defined = 0;
    int16_t rep = 0;
    int leaf = -1;        // Leaf: index into the file's columns
    int first_leaf = -1;  // the leaf whose levels shape this node
    std::vector<FieldNode> children;
};

// The places point into `places`, so a schema is moved, never copied.
struct FileSchema {
    FileSchema() = default;
    FileSchema(FileSchema&&) = default;
    FileSchema& operator=(FileSchema&&) = default;
    FileSchema(const FileSchema&) = delete;
    FileSchema& operator=(const FileSchema&) = delete;

    std::vector<SchemaPlace> places;  // by schema element
    std::vector<ColumnDescriptor> columns;
    std::vector<FieldNode> fields;  // top level, in schema order
};

// Throws ParquetError on a malformed schema. The names stay views into
// `meta`'s footer.
FileSchema build_file_schema(const FileMetaData& meta);

// The Arrow field `node` plans, with its members: the owned copy of their
// names.
Field field_of(const FieldNode& node);

}  // namespace velmora::formats
