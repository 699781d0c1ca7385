/*
 * Turns the decoded leaves of a batch, dense values plus definition and repetition levels, into
 * nested arrays with one slot per row at the top. assemble_field starts a recursion over the
 * schema node: structs and lists derive their slots from the levels of their first leaf, then pass
 * the resulting length down for the child to match. Leaves convert their values to the field's
 * type and spread them out around the nulls. Value buffers are moved out of the LeafBatch where
 * possible, so a leaf can be assembled only once per decoded batch.
 */
#include "formats/parquet_record_assembly.hpp"

#include <cstring>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

// Holds references to the caller's vectors, both indexed by leaf, so it must not outlive the call.
struct Assembler {
    const std::vector<ColumnDescriptor>& columns;
    std::vector<LeafBatch>& leaves;
    bool packed = false;

    // expect_len is the number of slots the parent counted, or the batch's rows at the top. A
    // mismatch means the levels contradict each other and throws.
    Array build(const FieldNode& node, const Field& field, int64_t expect_len);
    Array build_leaf(const FieldNode& node, const Field& field, int64_t expect_len);
    void dense_values(const FieldNode& node, const DataType& type, LeafBatch& lb, Array& out);
};

// Physical values (non-null only) converted to the field's type.
void Assembler::dense_values(const FieldNode& node, const DataType& type, LeafBatch& lb, Array& out) {
    const ColumnDescriptor& c = columns[size_t(node.leaf)];
    size_t n = size_t(lb.values);
    // Byte arrays are handed over unconverted, whatever the field's type.
    if (c.physical == PhysicalType::ByteArray) {
        out.values = std::move(lb.var.bytes);
        out.offsets = std::move(lb.var.offsets);
        return;
    }
    int32_t w = fixed_width(type);
    // An Int96 timestamp is 8 bytes of nanoseconds within the day, then a 4-byte Julian day, and
    // becomes nanoseconds since 1970. Day 2440589 with 5 nanoseconds gives 86400000000005; day
    // 2440587 with 0 wraps round to -86400000000000.
    if (c.physical == PhysicalType::Int96) {
        out.values.resize(n * 8);
        for (size_t i = 0; i < n; ++i) {
            uint64_t nanos;
            uint32_t day;
            // Copied with memcpy because a 12-byte stride leaves every second value off an 8-byte
            // boundary.
            std::memcpy(&nanos, lb.fixed.data() + i * 12, 8);
            std::memcpy(&day, lb.fixed.data() + i * 12 + 8, 4);
            // Wraps rather than overflows on nonsense days.
            int64_t v = int64_t((uint64_t(day) - 2440588u) * 86400000000000ULL + nanos);
            std::memcpy(out.values.data() + i * 8, &v, 8);
        }
        return;
    }
    int pw = physical_width(c);
    // Buffers that already fit are moved as they are. Only Int32 and Int64 go on to the conversion
    // below; for the other types a different width is an error.
    if (w == 0 || w == pw || c.physical == PhysicalType::FixedLenByteArray ||
        c.physical == PhysicalType::Boolean || c.physical == PhysicalType::Float ||
        c.physical == PhysicalType::Double) {
        if (w != 0 && w != pw) fail("Column " + column_name(c) + " has values of the wrong width");
        out.values = std::move(lb.fixed);
        return;
    }
    // Integer width changes (narrow annotations, Arrow overrides).
    bool sign = type.id == TypeId::Int8 || type.id == TypeId::Int16 || type.id == TypeId::Int32 ||
                type.id == TypeId::Int64;
    out.values.resize(n * size_t(w));
    for (size_t i = 0; i < n; ++i) {
        int64_t v;
        // The sign matters only when widening: an Int32 of -1 stays -1 in a signed 64-bit type and
        // becomes 4294967295 in an unsigned one. Narrowing just keeps the low bytes.
        if (pw == 4) {
            int32_t x;
            std::memcpy(&x, lb.fixed.data() + i * 4, 4);
            v = sign ? int64_t(x) : int64_t(uint32_t(x));
        } else {
            std::memcpy(&v, lb.fixed.data() + i * 8, 8);
        }
        std::memcpy(out.values.data() + i * size_t(w), &v, size_t(w));  // little-endian truncation
    }
}

// The slots of a leaf node from its levels, and which of them hold a value.
int64_t leaf_slots(const FieldNode& node, const LeafBatch& lb, std::vector<uint8_t>& valid) {
    // An empty level buffer means that level is 0 for all entries.
    const int16_t* def = lb.def.empty() ? nullptr : lb.def.data();
    const int16_t* rep = lb.rep.empty() ? nullptr : lb.rep.data();
    size_t entries = size_t(lb.entries);
    const int16_t md = node.def_defined;
    // Without repetition or optional ancestors each entry is a slot, so the vector can be sized at
    // once.
    if (!rep && node.def_present == 0) {
        valid.resize(entries);
        for (size_t j = 0; j < entries; ++j) valid[j] = def ? def[j] == md : 1;
    } else {
        for (size_t j = 0; j < entries; ++j) {
            int16_t d = def ? def[j] : 0;
            // An entry below def_present stems from a null or empty ancestor and has no slot here.
            // With def_present 2 and def_defined 3, definition levels 3, 2, 0, 1, 3 give the slots
            // valid, null, valid.
            if ((rep ? rep[j] : 0) <= node.rep && d >= node.def_present) valid.push_back(d == md);
        }
    }
    return int64_t(valid.size());
}

Array Assembler::build_leaf(const FieldNode& node, const Field& field, int64_t expect_len) {
    LeafBatch& lb = leaves[size_t(node.leaf)];
    const ColumnDescriptor& c = columns[size_t(node.leaf)];
    Array a;
    a.type = field.type;
    // A dictionary field is decoded as plain values, so widths come from its first child's type
    // while the array keeps the dictionary type.
    const DataType& value_type =
        a.type.id == TypeId::Dictionary && !a.type.children.empty() ? a.type.children[0].type : a.type;
    Array dense;
    dense_values(node, value_type, lb, dense);
    int64_t w = fixed_width(value_type);
    bool var = c.physical == PhysicalType::ByteArray;

    // Required and not nested: there are no levels and no nulls, so the dense values are the
    // column.
    if (c.max_def == 0 && c.max_rep == 0) {
        a.length = lb.values;
        a.values = std::move(dense.values);
        a.offsets = std::move(dense.offsets);
        if (a.length != expect_len) fail("Column " + column_name(c) + " has the wrong number of values");
        return a;
    }
    std::vector<uint8_t>& valid = a.validity;
    if (lb.def.empty() && lb.rep.empty()) {
        // A flat column read as validity.
        a.length = lb.entries;
        if (a.length != expect_len) fail("Column " + column_name(c) + " has the wrong number of values");
        a.null_count = lb.nulls;
        valid = std::move(lb.validity);
    } else {
        a.length = leaf_slots(node, lb, valid);
        if (a.length != expect_len) fail("Column " + column_name(c) + " has inconsistent levels");
        int64_t valid_count = 0;
        for (uint8_t v : valid) valid_count += v;
        // The spreading below takes one dense value per valid slot, so the two counts must match.
        if (valid_count != lb.values) fail("Column " + column_name(c) + " has inconsistent levels");
        a.null_count = a.length - valid_count;
    }
    // An empty validity stands for no nulls, and the dense values already have one slot per row.
    if (a.null_count == 0) {
        valid.clear();
        valid.shrink_to_fit();
        a.values = std::move(dense.values);
        a.offsets = std::move(dense.offsets);
        return a;
    }
    if (packed && a.type.is_numeric() && lb.def.empty() && lb.rep.empty()) {
        // Packed arrays hold values for the valid rows only: 10 rows with 4 nulls and 4-byte
        // values take 24 bytes instead of 40.
        if (int64_t(dense.values.size()) != (a.length - a.null_count) * w)
            fail("Column " + column_name(c) + " has the wrong number of values");
        a.values = std::move(dense.values);
        a.packed = true;
        return a;
    }
    // Spread the dense values out to one slot per row in place, from the
    // back: a row's slot never lies before its dense value, so nothing is
    // overwritten before it is read, and the decode buffers are reused.
    size_t len = size_t(a.length);
    // One past the last dense value not yet placed.
    size_t k = size_t(lb.values);
    if (var) {
        a.values = std::move(dense.values);
        a.offsets = std::move(dense.offsets);
        a.offsets.resize(len + 1);
        // A null row gets equal start and end offsets; the bytes themselves do not move. With
        // validity 1, 0, 1 and dense offsets 0, 2, 3, the result is 0, 2, 2, 3.
        for (size_t i = len; i-- > 0;) {
            a.offsets[i + 1] = a.offsets[k];
            if (valid[i]) --k;
        }
    } else {
        if (w <= 0) fail("Column " + column_name(c) + " has values of unknown width");
        a.values = std::move(dense.values);
        a.values.resize(len * size_t(w));
        uint8_t* v = a.values.data();
        // With validity 1, 0, 1 and dense values 5, 7, slot 2 gets the 7, slot 1 is zeroed because
        // it still holds the old 7, and slot 0 keeps its 5.
        for (size_t i = len; i-- > 0;) {
            if (valid[i]) {
                --k;
                if (k != i) std::memcpy(v + i * size_t(w), v + k * size_t(w), size_t(w));
            } else {
                std::memset(v + i * size_t(w), 0, size_t(w));
            }
        }
    }
    return a;
}

Array Assembler::build(const FieldNode& node, const Field& field, int64_t expect_len) {
    if (node.kind == FieldNode::Leaf) return build_leaf(node, field, expect_len);
    // All leaves below a node share its ancestors' levels, so the first will do. Building a child
    // moves values but not levels, so nodes at several depths can read the same leaf.
    const LeafBatch& lb = leaves[size_t(node.first_leaf)];
    const int16_t* def = lb.def.empty() ? nullptr : lb.def.data();
    const int16_t* rep = lb.rep.empty() ? nullptr : lb.rep.data();
    size_t entries = size_t(lb.entries);
    Array a;
    a.type = field.type;
    std::vector<uint8_t>& valid = a.validity;
    int64_t child_len = 0;
    if (node.kind == FieldNode::Struct) {
        for (size_t j = 0; j < entries; ++j) {
            int16_t d = def ? def[j] : 0;
            if ((rep ? rep[j] : 0) <= node.rep && d >= node.def_present) valid.push_back(d >= node.def_defined);
        }
        // A null struct still takes a slot in each child, so the children are as long as the
        // struct itself.
        child_len = int64_t(valid.size());
    } else {
        // One definition level above a present but empty list means an item exists; one repetition
        // level deeper starts a further item of the same list.
        const int16_t item_def = int16_t(node.def_defined + 1);
        const int16_t item_rep = int16_t(node.rep + 1);
        a.offsets.reserve(size_t(expect_len) + 1);
        for (size_t j = 0; j < entries; ++j) {
            int16_t d = def ? def[j] : 0;
            int16_t r = rep ? rep[j] : 0;
            if (r <= node.rep && d >= node.def_present) {
                a.offsets.push_back(child_len);
                valid.push_back(d >= node.def_defined);
            }
            // Deeper repetition continues a list inside the current item and adds none. With
            // node.rep 0 and def_defined 1, repetition 0, 1, 0, 0, 0 and definition 3, 2, 0, 1, 3
            // give offsets 0, 2, 2, 2, 3: two items, null, empty, one item.
            if (r <= item_rep && d >= item_def) ++child_len;
        }
        // The closing offset, which also gives a list without entries its single 0.
        a.offsets.push_back(child_len);
    }
    a.length = int64_t(valid.size());
    // Checked before the children are built, since their expected length comes from the same
    // levels.
    if (a.length != expect_len) fail("Column " + field.name + " has inconsistent levels");
    for (uint8_t v : valid) a.null_count += v == 0;
    if (a.null_count == 0) valid.clear();
    // The field's members are the node's children, one for one.
    for (size_t i = 0; i < node.children.size(); ++i)
        a.children.push_back(build(node.children[i], field.type.children[i], child_len));
    return a;
}

}  // namespace

// Throws ParquetError on inconsistent levels or widths. The value buffers of the node's leaves may
// be gone afterwards, so they must be decoded again before the next call.
Array assemble_field(const FieldNode& node, const Field& field, const std::vector<ColumnDescriptor>& columns,
                     std::vector<LeafBatch>& leaves, int64_t rows, bool packed) {
    Assembler as{columns, leaves, packed};
    return as.build(node, field, rows);
}

}  // namespace velmora::formats
