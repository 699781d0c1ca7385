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
    // Elements of a vector of tables.
    std::optional<std::vector<size_t>> tables(size_t table, int index) const {
        auto at = deref(table, index);
        if (!at) return std::vector<size_t>{};
        uint32_t len;
        if (!u32(*at, len) || len > (n_ - *at - 4) / 4) return std::nullopt;
        std::vector<size_t> out;
        for (uint32_t i = 0; i < len; ++i) {
            size_t slot = *at + 4 + size_t(i) * 4;
            uint32_t off;
            if (!u32(slot, off) || slot + off >= n_) return std::nullopt;
            out.push_back(slot + off);
        }
        return out;
    }

private:
    const uint8_t* d_;
    size_t n_;
};

constexpr int kMaxTypeDepth = 64;

// What a schema of `size` bytes can hold. Each field is a table of its own,
// which starts with four bytes, and each name is bytes of its own; a
// schema that lists one table or one name in several places (a child table
// twice at every level doubles the fields per level) asks for more than
// its bytes hold, and is refused before it does.
class DecodeBudget {
public:
    explicit DecodeBudget(size_t size) : fields_(size / 4), name_bytes_(size) {}

    void take_field() {
        if (fields_ == 0) refuse();
        --fields_;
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

std::optional<Field> decode_field(const Flat& f, size_t table, int depth, DecodeBudget& budget) {
    if (depth > kMaxTypeDepth) return std::nullopt;
    budget.take_field();
    Field out;
    if (auto name = f.string(table, 0)) {
        budget.take_name(name->size());
        out.name = std::string(*name);
    }
    out.nullable = f.scalar<uint8_t>(table, 1, 0) != 0;
    uint8_t type_type = f.scalar<uint8_t>(table, 2, 0);
    auto type_table = f.deref(table, 3);
    auto children = f.tables(table, 5);
    if (!children) return std::nullopt;
    for (size_t c : *children) {
        auto child = decode_field(f, c, depth + 1, budget);
        if (!child) return std::nullopt;
        out.type.children.push_back(std::move(*child));
    }
    DataType& t = out.type;
    switch (type_type) {
        case 1: t.id = TypeId::Null; break;
        case 2: {  // Int
            int32_t width = type_table ? f.scalar<int32_t>(*type_table, 0, 0) : 0;
            bool sign = type_table ? f.scalar<uint8_t>(*type_table, 1, 0) != 0 : false;
            switch (width) {
                case 8: t.id = sign ? TypeId::Int8 : TypeId::UInt8; break;
                case 16: t.id = sign ? TypeId::Int16 : TypeId::UInt16; break;
                case 32: t.id = sign ? TypeId::Int32 : TypeId::UInt32; break;
                case 64: t.id = sign ? TypeId::Int64 : TypeId::UInt64; break;
                default: return std::nullopt;
            }
            break;
        }
        case 3: {  // FloatingPoint
            int16_t precision = type_table ? f.scalar<int16_t>(*type_table, 0, 0) : 0;
            t.id = precision == 0 ? TypeId::Float16 : precision == 1 ? TypeId::Float32 : TypeId::Float64;
            break;
        }
        case 4: t.id = TypeId::Binary; break;
        case 5: t.id = TypeId::Utf8; break;
        case 6: t.id = TypeId::Boolean; break;
        case 7: t.id = TypeId::Decimal; break;
        case 8: t.id = TypeId::Date32; break;
        case 9: t.id = TypeId::Time64; break;
        case 10: t.id = TypeId::Timestamp; break;
        case 11: t.id = TypeId::Interval; break;
        case 12: t.id = TypeId::List; break;
        case 13: t.id = TypeId::Struct; break;
        case 15: t.id = TypeId::FixedSizeBinary; break;
        case 17: t.id = TypeId::Map; break;
        case 19: t.id = TypeId::LargeBinary; break;
        case 20: t.id = TypeId::LargeUtf8; break;
        case 21: t.id = TypeId::LargeList; break;
        default: t.id = TypeId::Null; break;  // types we never treat specially
    }
    if (f.deref(table, 4)) {
        // Dictionary-encoded: the field's type is the dictionary's values.
        Field value{"values", std::move(out.type), true};
        out.type = DataType{};
        out.type.id = TypeId::Dictionary;
        out.type.children.push_back(std::move(value));
    }
    return out;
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

void apply(FieldNode& node, const Field& arrow) {
    DataType& t = node.field.type;
    const DataType& a = arrow.type;
    switch (node.kind) {
        case FieldNode::Leaf:
            if (a.id == TypeId::Dictionary && !a.children.empty()) {
                DataType value = t;
                if (same_storage_class(t.id, a.children[0].type.id)) value.id = a.children[0].type.id;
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
                if (a.children.size() == 1) apply(node.children[0], a.children[0]);
            }
            return;
        case FieldNode::Struct:
            if (a.id == TypeId::Struct && a.children.size() == node.children.size()) {
                for (size_t i = 0; i < node.children.size(); ++i) apply(node.children[i], a.children[i]);
            }
            return;
    }
}

}  // namespace

std::optional<std::vector<Field>> decode_arrow_schema(std::string_view base64) {
    auto raw = base64_decode_lenient(base64);
    if (!raw) return std::nullopt;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(raw->data());
    size_t n = raw->size();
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
    std::vector<Field> out;
    DecodeBudget budget(len);
    for (size_t t : *fields) {
        auto field = decode_field(f, t, 0, budget);
        if (!field) return std::nullopt;
        out.push_back(std::move(*field));
    }
    return out;
}

void apply_arrow_schema(std::vector<FieldNode>& nodes, const std::vector<Field>& arrow) {
    if (nodes.size() != arrow.size()) return;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].field.name != arrow[i].name) continue;
        apply(nodes[i], arrow[i]);
        refresh_field_types(nodes[i]);
    }
}

}  // namespace velmora::formats
