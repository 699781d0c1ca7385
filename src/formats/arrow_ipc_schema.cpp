#include "formats/arrow_ipc_schema.hpp"

#include <cstring>
#include <string>

#include "basics/base64.hpp"
#include "formats/parquet_error.hpp"
#include "formats/parquet_schema.hpp"

namespace velmora::formats {

namespace {

// A bounds-checked view of a flatbuffer. Every accessor returns a failure
// marker instead of reading outside the buffer.
class Flat {
public:
    Flat(const uint8_t* data, size_t size) : d_(data), n_(size) {}

    bool u32(size_t at, uint32_t& v) const {
        if (at > n_ || n_ - at < 4) return false;
        std::memcpy(&v, d_ + at, 4);
        return true;
    }
    bool u16(size_t at, uint16_t& v) const {
        if (at > n_ || n_ - at < 2) return false;
        std::memcpy(&v, d_ + at, 2);
        return true;
    }
    bool u8(size_t at, uint8_t& v) const {
        if (at >= n_) return false;
        v = d_[at];
        return true;
    }
    // Offset of field `index` within the table at `table`, 0 when absent.
    size_t field(size_t table, int index) const {
        uint32_t soff;
        if (!u32(table, soff)) return 0;
        int64_t vt = int64_t(table) - int64_t(int32_t(soff));
        if (vt < 0) return 0;
        uint16_t vsize;
        if (!u16(size_t(vt), vsize)) return 0;
        size_t slot = 4 + size_t(index) * 2;
        if (slot + 2 > vsize) return 0;
        uint16_t off;
        if (!u16(size_t(vt) + slot, off) || off == 0) return 0;
        return table + off;
    }
    // Follows an offset field to the table/vector/string it points at.
    std::optional<size_t> deref(size_t table, int index) const {
        size_t at = field(table, index);
        if (!at) return std::nullopt;
        uint32_t off;
        if (!u32(at, off)) return std::nullopt;
        size_t target = at + off;
        if (target >= n_) return std::nullopt;
        return target;
    }
    template <class T>
    T scalar(size_t table, int index, T dflt) const {
        size_t at = field(table, index);
        if (!at || at > n_ || n_ - at < sizeof(T)) return dflt;
        T v;
        std::memcpy(&v, d_ + at, sizeof(T));
        return v;
    }
    std::optional<std::string_view> string(size_t table, int index) const {
        auto at = deref(table, index);
        if (!at) return std::nullopt;
        uint32_t len;
        if (!u32(*at, len) || len > n_ - *at - 4) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(d_ + *at + 4), len);
    }
    // A vector of tables: where its offsets start, and how many.
    struct Tables {
        size_t at = 0;
        uint32_t size = 0;
    };
    std::optional<Tables> tables(size_t table, int index) const {
        auto at = deref(table, index);
        if (!at) return Tables{};
        uint32_t len;
        if (!u32(*at, len) || len > (n_ - *at - 4) / 4) return std::nullopt;
        return Tables{*at + 4, len};
    }
    // Element `i` of such a vector.
    std::optional<size_t> element(const Tables& v, uint32_t i) const {
        size_t slot = v.at + size_t(i) * 4;
        uint32_t off;
        if (!u32(slot, off) || slot + off >= n_) return std::nullopt;
        return slot + off;
    }
    const uint8_t* data() const { return d_; }

private:
    const uint8_t* d_;
    size_t n_;
};

constexpr int kMaxTypeDepth = 64;

// What a schema of `size` bytes can hold. Each field is a table of its own,
// which starts with four bytes, and each name is bytes of its own; a
// schema that lists one table or one name in several places (a child table
// twice at every level doubles the fields per level) asks for more than
// its bytes hold, and is refused before it does. Fields are taken as a
// children vector claims them, before any of them is read: a vector's
// length is only a claim, and the claims of every level together stay
// within the bytes.
class DecodeBudget {
public:
    explicit DecodeBudget(size_t size) : fields_(size / 4), name_bytes_(size) {}

    void take_fields(size_t count) {
        if (count > fields_) refuse();
        fields_ -= count;
    }
    void take_name(size_t bytes) {
        if (bytes > name_bytes_) refuse();
        name_bytes_ -= bytes;
    }

private:
    [[noreturn]] static void refuse() {
        fail("Parquet metadata has an invalid ARROW:schema: it names more fields than its bytes hold");
    }

    size_t fields_;
    size_t name_bytes_;
};

// Counts into `count` the fields below the field at `table`, as its
// children vectors and theirs claim them, before anything is kept of them;
// false where decoding would stop short (too deep, a vector past the end).
bool claimed_fields(const Flat& f, size_t table, int depth, DecodeBudget& budget, size_t& count) {
    if (depth > kMaxTypeDepth) return false;
    auto children = f.tables(table, 5);
    if (!children) return false;
    budget.take_fields(children->size);
    count += children->size;
    for (uint32_t i = 0; i < children->size; ++i) {
        auto child = f.element(*children, i);
        if (!child || !claimed_fields(f, *child, depth + 1, budget, count)) return false;
    }
    return true;
}

// Decodes the field at `table` into `out.fields[slot]`, its children into a
// run of slots of their own (in room reserved for the fields claimed);
// false when the schema is malformed. `base` is where the flatbuffer starts
// in `out.message`.
bool decode_field(const Flat& f, size_t base, size_t table, int depth, DecodeBudget& budget, ArrowSchema& out,
                  size_t slot) {
    if (depth > kMaxTypeDepth) return false;
    ArrowField a;
    if (auto name = f.string(table, 0)) {
        budget.take_name(name->size());
        a.name_at = uint32_t(base + size_t(reinterpret_cast<const uint8_t*>(name->data()) - f.data()));
        a.name_size = uint32_t(name->size());
    }
    a.nullable = f.scalar<uint8_t>(table, 1, 0) != 0;
    uint8_t type_type = f.scalar<uint8_t>(table, 2, 0);
    auto type_table = f.deref(table, 3);
    auto children = f.tables(table, 5);
    if (!children) return false;
    a.first_child = uint32_t(out.fields.size());
    a.child_count = children->size;
    out.fields.resize(out.fields.size() + children->size);
    for (uint32_t i = 0; i < children->size; ++i) {
        auto child = f.element(*children, i);
        if (!child || !decode_field(f, base, *child, depth + 1, budget, out, a.first_child + i)) return false;
    }
    TypeId& t = a.id;
    switch (type_type) {
        case 1: t = TypeId::Null; break;
        case 2: {  // Int
            int32_t width = type_table ? f.scalar<int32_t>(*type_table, 0, 0) : 0;
            bool sign = type_table ? f.scalar<uint8_t>(*type_table, 1, 0) != 0 : false;
            switch (width) {
                case 8: t = sign ? TypeId::Int8 : TypeId::UInt8; break;
                case 16: t = sign ? TypeId::Int16 : TypeId::UInt16; break;
                case 32: t = sign ? TypeId::Int32 : TypeId::UInt32; break;
                case 64: t = sign ? TypeId::Int64 : TypeId::UInt64; break;
                default: return false;
            }
            break;
        }
        case 3: {  // FloatingPoint
            int16_t precision = type_table ? f.scalar<int16_t>(*type_table, 0, 0) : 0;
            t = precision == 0 ? TypeId::Float16 : precision == 1 ? TypeId::Float32 : TypeId::Float64;
            break;
        }
        case 4: t = TypeId::Binary; break;
        case 5: t = TypeId::Utf8; break;
        case 6: t = TypeId::Boolean; break;
        case 7: t = TypeId::Decimal; break;
        case 8: t = TypeId::Date32; break;
        case 9: t = TypeId::Time64; break;
        case 10: t = TypeId::Timestamp; break;
        case 11: t = TypeId::Interval; break;
        case 12: t = TypeId::List; break;
        case 13: t = TypeId::Struct; break;
        case 15: t = TypeId::FixedSizeBinary; break;
        case 17: t = TypeId::Map; break;
        case 19: t = TypeId::LargeBinary; break;
        case 20: t = TypeId::LargeUtf8; break;
        case 21: t = TypeId::LargeList; break;
        default: t = TypeId::Null; break;  // types we never treat specially
    }
    if (f.deref(table, 4)) {
        // Dictionary-encoded: the field's type is the dictionary's values.
        a.value_id = a.id;
        a.id = TypeId::Dictionary;
    }
    out.fields[slot] = a;
    return true;
}

bool same_storage_class(TypeId parquet, TypeId arrow) {
    auto integer = [](TypeId t) {
        return t == TypeId::Int8 || t == TypeId::Int16 || t == TypeId::Int32 || t == TypeId::Int64 ||
               t == TypeId::UInt8 || t == TypeId::UInt16 || t == TypeId::UInt32 || t == TypeId::UInt64;
    };
    if (integer(parquet) && integer(arrow)) return true;
    if ((parquet == TypeId::Utf8 && arrow == TypeId::LargeUtf8) ||
        (parquet == TypeId::Binary && (arrow == TypeId::LargeBinary || arrow == TypeId::LargeUtf8)))
        return true;
    return false;
}

void apply(FieldNode& node, const ArrowSchema& s, const ArrowField& a) {
    DataType& t = node.type;
    switch (node.kind) {
        case FieldNode::Leaf:
            if (a.id == TypeId::Dictionary) {
                DataType value = t;
                if (same_storage_class(t.id, a.value_id)) value.id = a.value_id;
                t = DataType{};
                t.id = TypeId::Dictionary;
                t.children.push_back(Field{"values", std::move(value), true});
            } else if (a.id == TypeId::Float16 && t.id == TypeId::FixedSizeBinary && t.byte_width == 2) {
                t = DataType{};
                t.id = TypeId::Float16;
            } else if (same_storage_class(t.id, a.id)) {
                t.id = a.id;
            }
            return;
        case FieldNode::List:
            if (t.id == TypeId::List && (a.id == TypeId::List || a.id == TypeId::LargeList)) {
                t.id = a.id;
                if (a.child_count == 1) apply(node.children[0], s, s.child(a, 0));
            }
            return;
        case FieldNode::Struct:
            if (a.id == TypeId::Struct && a.child_count == node.children.size()) {
                for (size_t i = 0; i < node.children.size(); ++i) apply(node.children[i], s, s.child(a, i));
            }
            return;
    }
}

}  // namespace

std::optional<ArrowSchema> decode_arrow_schema(std::string_view base64) {
    ArrowSchema out;
    if (auto raw = base64_decode_lenient(base64)) out.message = std::move(*raw);
    else return std::nullopt;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(out.message.data());
    size_t n = out.message.size();
    // Encapsulated message: optional 0xFFFFFFFF continuation, then the
    // flatbuffer's length, then the flatbuffer.
    size_t start = 0;
    uint32_t word = 0;
    if (n >= 4) std::memcpy(&word, p, 4);
    if (word == 0xFFFFFFFFu) start = 4;
    if (n < start + 4) return std::nullopt;
    uint32_t len;
    std::memcpy(&len, p + start, 4);
    start += 4;
    if (len > n - start) return std::nullopt;
    Flat f(p + start, len);
    uint32_t root;
    if (!f.u32(0, root) || root >= len) return std::nullopt;
    // Message: version(0), header_type(1), header(2).
    if (f.scalar<uint8_t>(root, 1, 0) != 1) return std::nullopt;  // Schema
    auto schema = f.deref(root, 2);
    if (!schema) return std::nullopt;
    auto fields = f.tables(*schema, 1);
    if (!fields) return std::nullopt;
    DecodeBudget budget(len);
    budget.take_fields(fields->size);
    size_t claimed = fields->size;
    for (uint32_t i = 0; i < fields->size; ++i) {
        auto table = f.element(*fields, i);
        if (!table || !claimed_fields(f, *table, 0, budget, claimed)) return std::nullopt;
    }
    // Reserved once, the fields are held in the room they take.
    out.fields.reserve(claimed);
    out.top_level = fields->size;
    out.fields.resize(fields->size);
    for (uint32_t i = 0; i < fields->size; ++i) {
        auto table = f.element(*fields, i);
        if (!table || !decode_field(f, start, *table, 0, budget, out, i)) return std::nullopt;
    }
    return out;
}

void apply_arrow_schema(std::vector<FieldNode>& nodes, const ArrowSchema& arrow) {
    if (nodes.size() != arrow.top_level) return;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].name != arrow.name(arrow.fields[i])) continue;
        apply(nodes[i], arrow, arrow.fields[i]);
    }
}

}  // namespace velmora::formats
