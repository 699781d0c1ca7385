/*
 * Turns the flat element list of a Parquet footer into leaf column descriptors and a tree of Arrow
 * field plans. A first walk, build_tree, checks the shape of the list and records where subtrees
 * end, which elements are columns and their maximum levels. A second walk, map_node, reads those
 * results and chooses leaf, struct, list or map, with the levels at which a node has a slot and is
 * valid. It relies on checks made by the first walk, so their order is fixed. The plans hold views
 * of names; column_name and field_of make owned strings from them.
 */
#include "formats/parquet_schema.hpp"

#include <algorithm>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

// The schema elements as a tree, in a few bytes an element: an element's
// children follow it, each after the whole subtree of the one before.
struct Tree {
    const std::vector<SchemaElement>& els;
    // Half-open, so end[i] is also where the next sibling starts, if there is one. For a root
    // holding a group a (with one leaf b) and a leaf c, the elements are root, a, b, c and the
    // ends are 4, 3, 3, 4.
    std::vector<uint32_t> end;  // by element: where its subtree ends
    std::vector<int32_t> leaf;  // by element: its column, -1 for a group

    size_t child_count(size_t i) const { return leaf[i] >= 0 ? 0 : size_t(els[i].num_children); }
};

// Bounds the recursion of both walks, and through it the levels they count, which stay far inside
// int16_t.
constexpr int kMaxSchemaDepth = 64;

// Each element's place is added as it is met, so `schema.places` is in
// element order; it was sized for all of them, so the places never move.
void build_tree(Tree& tree, size_t& pos, int depth, FileSchema& schema, const SchemaPlace* parent, int16_t def,
                int16_t rep) {
    const std::vector<SchemaElement>& els = tree.els;
    if (depth > kMaxSchemaDepth) fail("Parquet schema nested too deeply");
    if (pos >= els.size()) fail("Parquet schema ends early");
    const size_t at = pos++;
    const SchemaElement& e = els[at];
    // The root's own repetition adds no level. An optional group holding a repeated leaf gives
    // that leaf max_def 2 and max_rep 1.
    if (depth > 0) {
        if (e.repetition != Repetition::Required) ++def;
        if (e.repetition == Repetition::Repeated) ++rep;
    }
    const SchemaPlace& place = schema.places.emplace_back(
        SchemaPlace{e.name, parent, int16_t(parent ? parent->depth + 1 : 0)});
    if (e.type && e.num_children == 0) {
        ColumnDescriptor c;
        c.place = &place;
        c.physical = *e.type;
        c.type_length = e.type_length;
        c.max_def = def;
        c.max_rep = rep;
        if (c.physical == PhysicalType::FixedLenByteArray && (e.type_length <= 0 || e.type_length > (1 << 20)))
            fail("Parquet column " + std::string(e.name) + " has an invalid fixed length");
        tree.leaf[at] = int32_t(schema.columns.size());
        schema.columns.push_back(c);
    } else {
        // pos is already past this element and a child takes at least one element, so a count
        // above what is left can be refused before the loop starts.
        if (e.num_children < 0 || size_t(e.num_children) > els.size() - pos)
            fail("Parquet schema has an invalid child count");
        // Only the root may be empty. map_node takes the first child of a struct without asking
        // whether there is one, and counts on this check.
        if (e.num_children == 0 && depth > 0) fail("Parquet schema group " + std::string(e.name) + " has no children");
        for (int32_t i = 0; i < e.num_children; ++i) build_tree(tree, pos, depth + 1, schema, &place, def, rep);
    }
    tree.end[at] = uint32_t(pos);
}

bool has_converted(const SchemaElement& e, int32_t c) { return e.converted_type && *e.converted_type == c; }

// The physical type picks the branch, then an annotation refines it, in either its logical or its
// converted form. An annotation that does not fit the physical type is passed over: a String one
// on an Int32 column still gives Int32. The element must have a physical type.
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
        // A logical integer width above 32 is cut to 32, so an annotation claiming 64 bits still
        // gives a type as wide as the stored values.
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
            // byte_width is left alone for this decimal, since the length may differ from value to
            // value.
            if (decimal) t.id = TypeId::Decimal;
            else if (lt.kind == LogicalType::String || lt.kind == LogicalType::Enum || lt.kind == LogicalType::Json ||
                     has_converted(e, converted::Utf8) || has_converted(e, converted::Enum) ||
                     has_converted(e, converted::Json)) t.id = TypeId::Utf8;
            else t.id = TypeId::Binary;
            break;
        case PhysicalType::FixedLenByteArray:
            // Float16 counts only at a length of 2; at another length the later tests decide,
            // ending at FixedSizeBinary.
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

// `present`: the definition level at which this node has a slot (struct
// members share their struct's slots, so a null struct still gives its
// members a null slot); `base`: the level its parent reaches when defined.
FieldNode map_node(const Tree& t, size_t x, int16_t present, int16_t base, int16_t rep, bool as_element, int depth);

FieldNode list_node(std::string_view name, bool nullable, int16_t present, int16_t defined, int16_t rep,
                    FieldNode element, TypeId id) {
    FieldNode n;
    n.kind = FieldNode::List;
    n.name = name;
    n.nullable = nullable;
    n.def_present = present;
    n.def_defined = defined;
    n.rep = rep;
    n.first_leaf = element.first_leaf;
    n.type.id = id;
    n.children.push_back(std::move(element));
    return n;
}

// With `as_element` the caller has already turned the repetition of x into a list, so x is planned
// as the item itself: not wrapped again, and not nullable.
FieldNode map_node(const Tree& t, size_t x, int16_t present, int16_t base, int16_t rep, bool as_element, int depth) {
    // Wrapping a repeated field uses up a depth of its own, so this can fail on a tree that
    // build_tree accepted: 33 plain repeated groups, one inside another, reach depth 65.
    if (depth > kMaxSchemaDepth) fail("Parquet schema nested too deeply");
    const SchemaElement& e = t.els[x];
    if (e.repetition == Repetition::Repeated && !as_element) {
        // A repeated field outside a LIST group: a non-null list of
        // non-null items.
        int16_t item = int16_t(base + 1);
        // The same element again, now as the item, which ends the wrapping. For a top-level
        // repeated leaf the list is defined at 0 and the item at 1 with rep 1, the same as the
        // column's maximum levels.
        FieldNode elem = map_node(t, x, item, item, int16_t(rep + 1), true, depth + 1);
        return list_node(e.name, false, present, base, rep, std::move(elem), TypeId::List);
    }
    bool optional = !as_element && e.repetition == Repetition::Optional;
    int16_t defined = int16_t(base + (optional ? 1 : 0));

    if (t.leaf[x] >= 0) {
        FieldNode n;
        n.kind = FieldNode::Leaf;
        n.name = e.name;
        n.type = leaf_type(e);
        n.nullable = optional;
        n.def_present = present;
        n.def_defined = defined;
        n.rep = rep;
        n.leaf = t.leaf[x];
        n.first_leaf = t.leaf[x];
        return n;
    }
    bool list = is_list_annotated(e);
    bool map = !list && is_map_annotated(e);
    const size_t y = x + 1;  // the first child
    // The annotation is followed only when the group has one repeated child; a group of another
    // shape becomes a struct. The child count is tested before y is used, because y is this
    // group's child only if it has one.
    if ((list || map) && t.child_count(x) == 1 && t.els[y].repetition == Repetition::Repeated) {
        const SchemaElement& ye = t.els[y];
        const int16_t item = int16_t(defined + 1);
        FieldNode elem;
        if (map) {
            // The repeated group becomes the item, so a map is planned as a list of non-null
            // entries and told apart by its type id alone.
            elem = map_node(t, y, item, item, int16_t(rep + 1), true, depth + 1);
            elem.nullable = false;
            return list_node(e.name, optional, present, defined, rep, std::move(elem), TypeId::Map);
        }
        // In a two-level list the repeated child is itself the item. That is assumed when it is a
        // leaf, has several members, or is named "array" or the list's name plus "_tuple": for
        // tags, tags_tuple has 4 + 6 = 10 characters.
        if (t.leaf[y] >= 0 || t.child_count(y) > 1 || ye.name == "array" || (ye.name.size() == e.name.size() + 6 && ye.name.starts_with(e.name) && ye.name.ends_with("_tuple"))) {
            elem = map_node(t, y, item, item, int16_t(rep + 1), true, depth + 1);
        } else {
            // In a three-level list the repeated child only wraps its one member, at y + 1. For a
            // top-level optional list of optional items, defined is 1, item is 2 and the item's
            // own def_defined becomes 3.
            elem = map_node(t, y + 1, item, item, int16_t(rep + 1), false, depth + 1);
        }
        return list_node(e.name, optional, present, defined, rep, std::move(elem), TypeId::List);
    }
    FieldNode n;
    n.kind = FieldNode::Struct;
    n.name = e.name;
    n.nullable = optional;
    n.def_present = present;
    n.def_defined = defined;
    n.rep = rep;
    n.children.reserve(t.child_count(x));
    // Members get the struct's `present` as their slot level, with `defined` as their base. Under
    // a top-level optional struct, level 0 gives even a required member a slot, which is null
    // because that member is valid only from level 1.
    for (size_t c = x + 1; c < t.end[x]; c = t.end[c])
        n.children.push_back(map_node(t, c, present, defined, rep, false, depth + 1));
    n.first_leaf = n.children.front().first_leaf;
    n.type.id = TypeId::Struct;
    return n;
}

}  // namespace

std::string column_name(const ColumnDescriptor& c) {
    // The path from the root down, gathered up the parent chain.
    std::vector<std::string_view> path(size_t(std::max(c.depth(), 0)));
    const SchemaPlace* p = c.place;
    // The chain runs from leaf to root, so the names are filled in from the back. Stopping after
    // depth() steps keeps the root's name out.
    for (size_t i = path.size(); i-- > 0; p = p->parent) path[i] = p->name;
    std::string s;
    for (std::string_view name : path) {
        if (!s.empty()) s += ".";
        s += name;
    }
    return s;
}

Field field_of(const FieldNode& node) {
    Field f{std::string(node.name), node.type, node.nullable};
    f.type.children.reserve(f.type.children.size() + node.children.size());
    for (const FieldNode& c : node.children) f.type.children.push_back(field_of(c));
    return f;
}

FileSchema build_file_schema(const FileMetaData& meta) {
    const std::vector<SchemaElement>& els = meta.schema;
    if (els.empty()) fail("Parquet file has no schema");
    FileSchema s;
    s.places.reserve(els.size());
    s.columns.reserve(size_t(
        std::count_if(els.begin() + 1, els.end(), [](const SchemaElement& e) { return e.type && e.num_children == 0; })));
    if (els[0].type && els[0].num_children == 0 && els.size() > 1) fail("Parquet schema root is not a group");
    Tree tree{els, std::vector<uint32_t>(els.size(), 0), std::vector<int32_t>(els.size(), -1)};
    size_t pos = 0;
    // A childless root means a file without columns. The walk is skipped and pos set by hand, so
    // that the check below still refuses elements that follow the root.
    if (els[0].num_children == 0) {
        pos = 1;
        tree.end[0] = 1;
    } else {
        build_tree(tree, pos, 0, s, nullptr, 0, 0);
    }
    // The walk ends once the root's children are complete, so elements after that belong to no
    // group.
    if (pos != els.size()) fail("Parquet schema has elements outside its tree");
    s.fields.reserve(tree.child_count(0));
    // Levels start at 0 because a top-level field has one slot for each record, whatever its
    // definition level.
    for (size_t c = 1; c < tree.end[0]; c = tree.end[c]) s.fields.push_back(map_node(tree, c, 0, 0, 0, false, 1));
    return s;
}

}  // namespace velmora::formats
