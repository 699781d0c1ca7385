#include "formats/parquet_schema.hpp"

#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

// Schema elements as a tree.
struct Node {
    const SchemaElement* el = nullptr;
    std::vector<Node> children;
    int leaf = -1;
};

constexpr int kMaxSchemaDepth = 64;

Node build_tree(const std::vector<SchemaElement>& els, size_t& pos, int depth,
                std::vector<ColumnDescriptor>& columns, std::vector<std::string>& path,
                int16_t def, int16_t rep) {
    if (depth > kMaxSchemaDepth) fail("Parquet schema nested too deeply");
    if (pos >= els.size()) fail("Parquet schema ends early");
    Node n;
    n.el = &els[pos++];
    const SchemaElement& e = *n.el;
    if (depth > 0) {
        if (e.repetition != Repetition::Required) ++def;
        if (e.repetition == Repetition::Repeated) ++rep;
        path.emplace_back(e.name);
    }
    if (e.type && e.num_children == 0) {
        ColumnDescriptor c;
        c.path = path;
        c.physical = *e.type;
        c.type_length = e.type_length;
        c.max_def = def;
        c.max_rep = rep;
        if (c.physical == PhysicalType::FixedLenByteArray && (e.type_length <= 0 || e.type_length > (1 << 20)))
            fail("Parquet column " + std::string(e.name) + " has an invalid fixed length");
        n.leaf = int(columns.size());
        columns.push_back(std::move(c));
    } else {
        if (e.num_children < 0 || size_t(e.num_children) > els.size() - pos)
            fail("Parquet schema has an invalid child count");
        if (e.num_children == 0 && depth > 0) fail("Parquet schema group " + std::string(e.name) + " has no children");
        for (int32_t i = 0; i < e.num_children; ++i)
            n.children.push_back(build_tree(els, pos, depth + 1, columns, path, def, rep));
    }
    if (depth > 0) path.pop_back();
    return n;
}

bool has_converted(const SchemaElement& e, int32_t c) { return e.converted_type && *e.converted_type == c; }

DataType leaf_type(const SchemaElement& e) {
    DataType t;
    const LogicalType& lt = e.logical;
    auto integer = [&](int bits, bool sign) {
        switch (bits) {
            case 8: return sign ? TypeId::Int8 : TypeId::UInt8;
            case 16: return sign ? TypeId::Int16 : TypeId::UInt16;
            case 32: return sign ? TypeId::Int32 : TypeId::UInt32;
            default: return sign ? TypeId::Int64 : TypeId::UInt64;
        }
    };
    bool decimal = lt.kind == LogicalType::Decimal || has_converted(e, converted::Decimal);
    switch (*e.type) {
        case PhysicalType::Boolean: t.id = TypeId::Boolean; break;
        case PhysicalType::Int32:
            if (decimal) { t.id = TypeId::Decimal; t.byte_width = 4; }
            else if (lt.kind == LogicalType::Integer) t.id = integer(std::min<int>(lt.bit_width, 32), lt.is_signed);
            else if (lt.kind == LogicalType::Date || has_converted(e, converted::Date)) t.id = TypeId::Date32;
            else if (lt.kind == LogicalType::Time || has_converted(e, converted::TimeMillis)) t.id = TypeId::Time32;
            else if (has_converted(e, converted::Int8)) t.id = TypeId::Int8;
            else if (has_converted(e, converted::Int16)) t.id = TypeId::Int16;
            else if (has_converted(e, converted::Uint8)) t.id = TypeId::UInt8;
            else if (has_converted(e, converted::Uint16)) t.id = TypeId::UInt16;
            else if (has_converted(e, converted::Uint32)) t.id = TypeId::UInt32;
            else t.id = TypeId::Int32;
            break;
        case PhysicalType::Int64:
            if (decimal) { t.id = TypeId::Decimal; t.byte_width = 8; }
            else if (lt.kind == LogicalType::Integer) t.id = integer(64, lt.is_signed);
            else if (lt.kind == LogicalType::Timestamp || has_converted(e, converted::TimestampMillis) ||
                     has_converted(e, converted::TimestampMicros)) t.id = TypeId::Timestamp;
            else if (lt.kind == LogicalType::Time || has_converted(e, converted::TimeMicros)) t.id = TypeId::Time64;
            else if (has_converted(e, converted::Uint64)) t.id = TypeId::UInt64;
            else t.id = TypeId::Int64;
            break;
        case PhysicalType::Int96: t.id = TypeId::Timestamp; break;
        case PhysicalType::Float: t.id = TypeId::Float32; break;
        case PhysicalType::Double: t.id = TypeId::Float64; break;
        case PhysicalType::ByteArray:
            if (decimal) t.id = TypeId::Decimal;
            else if (lt.kind == LogicalType::String || lt.kind == LogicalType::Enum || lt.kind == LogicalType::Json ||
                     has_converted(e, converted::Utf8) || has_converted(e, converted::Enum) ||
                     has_converted(e, converted::Json)) t.id = TypeId::Utf8;
            else t.id = TypeId::Binary;
            break;
        case PhysicalType::FixedLenByteArray:
            if (lt.kind == LogicalType::Float16 && e.type_length == 2) t.id = TypeId::Float16;
            else if (decimal) { t.id = TypeId::Decimal; t.byte_width = e.type_length; }
            else if (has_converted(e, converted::Interval)) { t.id = TypeId::Interval; t.byte_width = e.type_length; }
            else { t.id = TypeId::FixedSizeBinary; t.byte_width = e.type_length; }
            break;
    }
    return t;
}

bool is_list_annotated(const SchemaElement& e) {
    return e.logical.kind == LogicalType::List || has_converted(e, converted::List);
}
bool is_map_annotated(const SchemaElement& e) {
    return e.logical.kind == LogicalType::Map || has_converted(e, converted::Map) ||
           has_converted(e, converted::MapKeyValue);
}

int first_leaf_of(const Node& n) {
    const Node* p = &n;
    while (p->leaf < 0) p = &p->children.front();
    return p->leaf;
}

// `present`: the definition level at which this node has a slot (struct
// members share their struct's slots, so a null struct still gives its
// members a null slot); `base`: the level its parent reaches when defined.
FieldNode map_node(const Node& x, int16_t present, int16_t base, int16_t rep, bool as_element, int depth);

FieldNode list_node(std::string_view name, bool nullable, int16_t present, int16_t defined, int16_t rep,
                    FieldNode element, TypeId id) {
    FieldNode n;
    n.kind = FieldNode::List;
    n.field.name = name;
    n.field.nullable = nullable;
    n.def_present = present;
    n.def_defined = defined;
    n.rep = rep;
    n.first_leaf = element.first_leaf;
    n.field.type.id = id;
    n.children.push_back(std::move(element));
    refresh_field_types(n);
    return n;
}

FieldNode map_node(const Node& x, int16_t present, int16_t base, int16_t rep, bool as_element, int depth) {
    if (depth > kMaxSchemaDepth) fail("Parquet schema nested too deeply");
    const SchemaElement& e = *x.el;
    if (e.repetition == Repetition::Repeated && !as_element) {
        // A repeated field outside a LIST group: a non-null list of
        // non-null items.
        int16_t item = int16_t(base + 1);
        FieldNode elem = map_node(x, item, item, int16_t(rep + 1), true, depth + 1);
        return list_node(e.name, false, present, base, rep, std::move(elem), TypeId::List);
    }
    bool optional = !as_element && e.repetition == Repetition::Optional;
    int16_t defined = int16_t(base + (optional ? 1 : 0));

    if (x.leaf >= 0) {
        FieldNode n;
        n.kind = FieldNode::Leaf;
        n.field = Field{std::string(e.name), leaf_type(e), optional};
        n.def_present = present;
        n.def_defined = defined;
        n.rep = rep;
        n.leaf = x.leaf;
        n.first_leaf = x.leaf;
        return n;
    }
    bool list = is_list_annotated(e);
    bool map = !list && is_map_annotated(e);
    if ((list || map) && x.children.size() == 1 && x.children[0].el->repetition == Repetition::Repeated) {
        const Node& y = x.children[0];
        const SchemaElement& ye = *y.el;
        const int16_t item = int16_t(defined + 1);
        FieldNode elem;
        if (map) {
            elem = map_node(y, item, item, int16_t(rep + 1), true, depth + 1);
            elem.field.nullable = false;
            return list_node(e.name, optional, present, defined, rep, std::move(elem), TypeId::Map);
        }
        if (y.leaf >= 0 || y.children.size() > 1 || ye.name == "array" || (ye.name.size() == e.name.size() + 6 && ye.name.starts_with(e.name) && ye.name.ends_with("_tuple"))) {
            elem = map_node(y, item, item, int16_t(rep + 1), true, depth + 1);
        } else {
            elem = map_node(y.children[0], item, item, int16_t(rep + 1), false, depth + 1);
        }
        return list_node(e.name, optional, present, defined, rep, std::move(elem), TypeId::List);
    }
    FieldNode n;
    n.kind = FieldNode::Struct;
    n.field.name = e.name;
    n.field.nullable = optional;
    n.def_present = present;
    n.def_defined = defined;
    n.rep = rep;
    for (const Node& c : x.children) n.children.push_back(map_node(c, present, defined, rep, false, depth + 1));
    n.first_leaf = first_leaf_of(x);
    n.field.type.id = TypeId::Struct;
    refresh_field_types(n);
    return n;
}

}  // namespace

void refresh_field_types(FieldNode& node) {
    if (node.kind == FieldNode::Leaf) return;
    node.field.type.children.clear();
    for (FieldNode& c : node.children) {
        refresh_field_types(c);
        node.field.type.children.push_back(c.field);
    }
}

FileSchema build_file_schema(const FileMetaData& meta) {
    if (meta.schema.empty()) fail("Parquet file has no schema");
    FileSchema s;
    size_t pos = 0;
    std::vector<std::string> path;
    if (meta.schema[0].type && meta.schema[0].num_children == 0 && meta.schema.size() > 1)
        fail("Parquet schema root is not a group");
    Node root;
    if (meta.schema[0].num_children == 0) {
        root.el = &meta.schema[0];
        pos = 1;
    } else {
        root = build_tree(meta.schema, pos, 0, s.columns, path, 0, 0);
    }
    if (pos != meta.schema.size()) fail("Parquet schema has elements outside its tree");
    for (const Node& c : root.children) s.fields.push_back(map_node(c, 0, 0, 0, false, 1));
    return s;
}

}  // namespace velmora::formats
