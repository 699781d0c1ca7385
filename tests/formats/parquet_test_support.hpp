/*
 * Test-side counterparts to the Parquet reader: one half turns decoded arrays and types into JSON
 * and type names to compare, the other half produces input bytes. For a whole file, a test
 * describes the schema with root, group and leaf, fills HandColumn objects with pages, and passes
 * both to build_file, which lays out the bytes and derives the offsets. encode_delta_binary_packed
 * yields data for a page body. FlatBuilder and base64 stand apart from that path: one turns nested
 * tables into a flatbuffer, the other turns bytes into text. The free functions keep no state
 * between calls.
 */
#pragma once
// Helpers for the Parquet tests: our arrays rendered the way DuckDB renders
// rows as JSON, and a builder for hand-made files with pages we encode
// ourselves (for encodings and metadata DuckDB never writes).

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/arrow_array.hpp"
#include "formats/parquet_metadata.hpp"

namespace velmora::formats::testing {

// JSON has no literal for NaN or infinity, and nlohmann::json would dump them as null, making them
// look like missing values. Hence the strings.
inline nlohmann::json float_json(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return v;
}

// One cell as DuckDB's to_json prints it (NaN and infinities as strings).
inline nlohmann::json cell_json(const Array& a, int64_t row) {
    // The null test comes first for every type, so a null list or struct gives null and not an
    // empty container, and its children are not visited.
    if (a.is_null(row)) return nullptr;
    const DataType& t = a.type;
    switch (t.id) {
        case TypeId::Boolean: return a.value<uint8_t>(row) != 0;
        case TypeId::Int8: return a.value<int8_t>(row);
        case TypeId::Int16: return a.value<int16_t>(row);
        case TypeId::Int32: return a.value<int32_t>(row);
        case TypeId::Int64: return a.value<int64_t>(row);
        case TypeId::UInt8: return a.value<uint8_t>(row);
        case TypeId::UInt16: return a.value<uint16_t>(row);
        case TypeId::UInt32: return a.value<uint32_t>(row);
        case TypeId::UInt64: return a.value<uint64_t>(row);
        case TypeId::Float16: return float_json(half_to_double(a.value<uint16_t>(row)));
        // The float widens to double, so 0.1f becomes 0.10000000149011612 and not 0.1.
        case TypeId::Float32: return float_json(a.value<float>(row));
        case TypeId::Float64: return float_json(a.value<double>(row));
        case TypeId::Utf8: case TypeId::LargeUtf8: return std::string(a.bytes(row));
        case TypeId::List: case TypeId::LargeList: {
            auto j = nlohmann::json::array();
            // The range is half-open and indexes the child array, not this one: a row with range 3
            // to 5 takes child cells 3 and 4. An empty range leaves an empty array.
            auto [b, e] = a.list_range(row);
            for (int64_t k = b; k < e; ++k) j.push_back(cell_json(a.children[0], k));
            return j;
        }
        case TypeId::Map: {
            auto j = nlohmann::json::object();
            auto [b, e] = a.list_range(row);
            const Array& kv = a.children[0];
            // JSON keys must be strings, so the key cell is dumped to JSON text: integer key 1
            // becomes the key 1, while string key a keeps its quotation marks as part of the key.
            // If a key repeats, the last entry wins.
            for (int64_t k = b; k < e; ++k) j[cell_json(kv.children[0], k).dump()] = cell_json(kv.children[1], k);
            return j;
        }
        case TypeId::Struct: {
            auto j = nlohmann::json::object();
            // Struct children are read at the parent's own row, unlike list children. Names come
            // from the type and values from the array, so both must list the children in the same
            // order.
            for (size_t c = 0; c < a.children.size(); ++c) j[t.children[c].name] = cell_json(a.children[c], row);
            return j;
        }
        default:
            // Types with no case above, such as Date32 or Decimal, yield a placeholder holding the
            // type name, so their values do not show in a comparison.
            return "<" + std::string(type_name(t.id)) + ">";
    }
}

// DuckDB's name for a type ("BIGINT", "DOUBLE[]", "STRUCT(a INTEGER)").
inline std::string duck_type(const DataType& t) {
    // Parameters are dropped: a decimal gives plain DECIMAL, with no precision or scale. Types
    // without a case, LargeUtf8 among them, fall back to type_name.
    switch (t.id) {
        case TypeId::Boolean: return "BOOLEAN";
        case TypeId::Int8: return "TINYINT";
        case TypeId::Int16: return "SMALLINT";
        case TypeId::Int32: return "INTEGER";
        case TypeId::Int64: return "BIGINT";
        case TypeId::UInt8: return "UTINYINT";
        case TypeId::UInt16: return "USMALLINT";
        case TypeId::UInt32: return "UINTEGER";
        case TypeId::UInt64: return "UBIGINT";
        case TypeId::Float32: return "FLOAT";
        case TypeId::Float64: return "DOUBLE";
        case TypeId::Utf8: return "VARCHAR";
        case TypeId::Binary: return "BLOB";
        case TypeId::Date32: return "DATE";
        case TypeId::Timestamp: return "TIMESTAMP";
        case TypeId::Decimal: return "DECIMAL";
        case TypeId::List: return duck_type(t.children[0].type) + "[]";
        case TypeId::Map:
            // A map has one child, the struct of its entries, whose first child is the key and
            // second the value. That is why the path goes two levels down.
            return "MAP(" + duck_type(t.children[0].type.children[0].type) + ", " +
                   duck_type(t.children[0].type.children[1].type) + ")";
        case TypeId::Struct: {
            std::string s = "STRUCT(";
            for (size_t i = 0; i < t.children.size(); ++i) {
                if (i) s += ", ";
                s += t.children[i].name;  // compared without DuckDB's quoting
                s += " " + duck_type(t.children[i].type);
            }
            return s + ")";
        }
        default: return std::string(type_name(t.id));
    }
}

// The header is serialized exactly as given. build_file does not fill in sizes or counts from the
// body, so the caller sets them to match.
struct HandPage {
    PageHeader header;
    std::vector<uint8_t> body;  // already compressed
};

// Pages are written in vector order. num_values goes into the metadata unchecked, so a test must
// keep it in step with its pages.
struct HandColumn {
    std::vector<HandPage> pages;
    Codec codec = Codec::Uncompressed;
    int64_t num_values = 0;
    PhysicalType type = PhysicalType::Int32;
};

// Lays out magic, column chunks, footer, footer length and magic again, with all rows in a single
// row group. Columns must follow the order of the leaves in the schema.
inline std::vector<uint8_t> build_file(const std::vector<SchemaElement>& schema,
                                       const std::vector<HandColumn>& columns, int64_t num_rows,
                                       const std::vector<KeyValue>& kv = {}) {
    std::vector<uint8_t> out = {'P', 'A', 'R', '1'};
    FileMetaData meta;
    meta.schema = schema;
    meta.num_rows = num_rows;
    meta.key_value_metadata = kv;
    RowGroup rg;
    rg.num_rows = num_rows;
    for (const HandColumn& c : columns) {
        ColumnChunk cc;
        ColumnMetaData m;
        m.type = c.type;
        m.codec = c.codec;
        m.num_values = c.num_values;
        m.data_page_offset = int64_t(out.size());
        cc.file_offset = m.data_page_offset;
        for (const HandPage& p : c.pages) {
            // Offsets are taken from the current end of the output, so they must be read before
            // the page is appended. With a first column at byte 4 and a dictionary page of 60
            // bytes including its header, the dictionary offset is 4 and the data page offset
            // moves to 64. Without a dictionary page, the data offset stays at the start of the
            // chunk.
            if (p.header.type == PageType::DictionaryPage) m.dictionary_page_offset = int64_t(out.size());
            auto h = serialize_page_header(p.header);
            out.insert(out.end(), h.begin(), h.end());
            out.insert(out.end(), p.body.begin(), p.body.end());
            if (p.header.type == PageType::DictionaryPage) m.data_page_offset = int64_t(out.size());
        }
        // Page headers count towards the chunk size, as do dictionary pages, because the span runs
        // from the start of the chunk.
        m.total_compressed_size = int64_t(out.size()) - cc.file_offset;
        m.total_uncompressed_size = m.total_compressed_size;
        cc.meta = m;
        rg.columns.push_back(cc);
    }
    meta.row_groups.push_back(rg);
    auto footer = serialize_file_metadata(meta);
    out.insert(out.end(), footer.begin(), footer.end());
    // Readers find the footer from the end: the last 8 bytes are its length and the magic. The
    // length is copied from host memory, so this relies on a little-endian host.
    uint32_t n = uint32_t(footer.size());
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    out.insert(out.end(), {'P', 'A', 'R', '1'});
    return out;
}

inline SchemaElement leaf(std::string_view name, PhysicalType type, Repetition rep) {
    SchemaElement e;
    e.name = name;
    e.type = type;
    e.repetition = rep;
    e.has_repetition = true;
    return e;
}

// The schema is a flat list in depth-first order, and the child count alone gives it shape:
// root(2), leaf, group(1), leaf describes a top-level column and a group holding one. Only direct
// children are counted.
inline SchemaElement group(std::string_view name, int children, Repetition rep) {
    SchemaElement e;
    e.name = name;
    e.num_children = children;
    e.repetition = rep;
    e.has_repetition = true;
    return e;
}

// Unlike leaf and group, this leaves has_repetition alone, since the root of a Parquet schema
// carries no repetition.
inline SchemaElement root(int children) {
    SchemaElement e;
    e.name = "schema";
    e.num_children = children;
    return e;
}

// The environment variable wins over the path compiled in through the macro of the same name, even
// when it is set but empty.
inline std::string source_dir() {
    const char* env = std::getenv("VELMORA_SOURCE_DIR");
    return env ? env : VELMORA_SOURCE_DIR;
}

}  // namespace velmora::formats::testing

namespace velmora::formats::testing {

// Seven bits per byte, lowest first, with the top bit marking that more follow: 300 becomes AC 02
// in hex. Zero still writes one byte.
inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// DELTA_BINARY_PACKED encoding (blocks of 128, four miniblocks), written
// straight from the format's description so tests can feed the decoder
// values no writer at hand produces.
inline std::vector<uint8_t> encode_delta_binary_packed(const std::vector<int64_t>& values) {
    std::vector<uint8_t> out;
    put_varint(out, 128);
    put_varint(out, 4);
    put_varint(out, values.size());
    int64_t first = values.empty() ? 0 : values[0];
    // Zigzag maps small negative numbers to small unsigned ones, so -3 becomes 5 and 3 becomes 6.
    put_varint(out, (uint64_t(first) << 1) ^ uint64_t(first >> 63));
    // The first value sits in the header, so blocks start at index 1 and hold differences. Zero or
    // one value therefore gives a header with no blocks.
    for (size_t i = 1; i < values.size(); i += 128) {
        size_t n = std::min<size_t>(128, values.size() - i);
        std::vector<int64_t> deltas(n);
        // Unsigned subtraction wraps where signed overflow would be undefined, so extreme values
        // still round-trip modulo 2^64.
        for (size_t k = 0; k < n; ++k) deltas[k] = int64_t(uint64_t(values[i + k]) - uint64_t(values[i + k - 1]));
        int64_t min_delta = *std::min_element(deltas.begin(), deltas.end());
        put_varint(out, (uint64_t(min_delta) << 1) ^ uint64_t(min_delta >> 63));
        std::vector<int> widths(4, 0);
        for (size_t m = 0; m < 4; ++m)
            for (size_t k = m * 32; k < std::min(n, m * 32 + 32); ++k) {
                // Taking off the minimum makes the stored numbers non-negative. Values 10, 12, 11,
                // 15 have deltas 2, -1, 4, a minimum of -1 and stored numbers 3, 0, 5, so the
                // first miniblock needs 3 bits. The w < 64 test below avoids an undefined shift
                // when all 64 bits are in use.
                uint64_t d = uint64_t(deltas[k]) - uint64_t(min_delta);
                int w = 0;
                while (w < 64 && (d >> w)) ++w;
                widths[m] = std::max(widths[m], w);
            }
        for (int w : widths) out.push_back(uint8_t(w));
        // All four widths are written above, but miniblocks holding no deltas get no body. A
        // started one is padded with zeros to 32 entries: 40 deltas give two bodies, the second
        // with 24 padding entries. At width w a body takes 4 * w bytes.
        for (size_t m = 0; m < 4 && m * 32 < n; ++m) {
            std::vector<uint8_t> bits(size_t(widths[m]) * 4, 0);
            for (size_t k = 0; k < 32; ++k) {
                size_t idx = m * 32 + k;
                uint64_t d = idx < n ? uint64_t(deltas[idx]) - uint64_t(min_delta) : 0;
                for (int b = 0; b < widths[m]; ++b)
                    if ((d >> b) & 1) bits[(k * size_t(widths[m]) + size_t(b)) / 8] |= uint8_t(1u << ((k * size_t(widths[m]) + size_t(b)) % 8));
            }
            out.insert(out.end(), bits.begin(), bits.end());
        }
    }
    return out;
}

// A forward-only flatbuffer builder: each table is written as its vtable
// followed by its fields; objects a field points to are appended later and
// the offset patched in.
class FlatBuilder {
public:
    // Declared ahead because Table and Value refer to each other; nested tables are held through
    // shared_ptr to break the cycle.
    struct Value;
    using Table = std::vector<std::pair<int, Value>>;  // field index -> value
    struct Value {
        enum Kind { U8, I16, I32, I64, String, TableRef, TableVector } kind = U8;
        int64_t scalar = 0;
        std::string text;
        std::shared_ptr<Table> table;
        std::vector<std::shared_ptr<Table>> tables;
    };
    static Value u8(int v) { Value x; x.kind = Value::U8; x.scalar = v; return x; }
    static Value i16(int v) { Value x; x.kind = Value::I16; x.scalar = v; return x; }
    static Value i32(int v) { Value x; x.kind = Value::I32; x.scalar = v; return x; }
    static Value str(std::string s) { Value x; x.kind = Value::String; x.text = std::move(s); return x; }
    static Value table(Table t) { Value x; x.kind = Value::TableRef; x.table = std::make_shared<Table>(std::move(t)); return x; }
    static Value vec(std::vector<Table> ts) {
        Value x;
        x.kind = Value::TableVector;
        for (auto& t : ts) x.tables.push_back(std::make_shared<Table>(std::move(t)));
        return x;
    }

    // The first four bytes are reserved for the root offset, known only once the table is written.
    // For a root with the single field 0 = i32(7), the vtable fills bytes 4 to 9, the table starts
    // at 10 and the patched offset is 10. Assigning the buffer anew lets one builder be used
    // again.
    std::vector<uint8_t> finish(const Table& root) {
        buf_.assign(4, 0);
        size_t at = write_table(root);
        patch(0, at);
        return buf_;
    }

private:
    // Little-endian output. Bytes past the eighth are zero, which lets callers reserve long runs
    // and avoids shifting by 64 or more.
    void put(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) buf_.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
    }
    // Offsets are relative to the slot that holds them and unsigned, so the target must lie after
    // the slot. Positions are indexes, not pointers, because the buffer may reallocate as it
    // grows.
    void patch(size_t slot, size_t target) {
        uint32_t off = uint32_t(target - slot);
        std::memcpy(buf_.data() + slot, &off, 4);
    }
    static size_t width(const Value& v) {
        switch (v.kind) {
            case Value::U8: return 1;
            case Value::I16: return 2;
            case Value::I64: return 8;
            default: return 4;
        }
    }
    // Returns the position of the table itself, not of its vtable, since that is what offsets must
    // point to.
    size_t write_table(const Table& t) {
        int max_field = -1;
        for (auto& [i, v] : t) max_field = std::max(max_field, i);
        size_t vt = buf_.size();
        size_t nslots = size_t(max_field + 1);
        put(4 + 2 * nslots, 2);
        size_t table_size_slot = buf_.size();
        put(0, 2);
        size_t slots = buf_.size();
        // A slot left at zero means the field is absent, so gaps between the field indexes need no
        // further handling.
        put(0, 2 * nslots);
        size_t table = buf_.size();
        put(uint32_t(int32_t(table - vt)), 4);  // soffset: table - vtable
        std::vector<std::pair<size_t, const Value*>> refs;
        for (auto& [i, v] : t) {
            // Counted from the table start, where the 4-byte soffset sits, so the first field
            // written has offset 4. Fields are packed in the order given, without alignment
            // padding.
            uint16_t off = uint16_t(buf_.size() - table);
            std::memcpy(buf_.data() + slots + 2 * size_t(i), &off, 2);
            if (v.kind == Value::U8 || v.kind == Value::I16 || v.kind == Value::I32 || v.kind == Value::I64) {
                put(uint64_t(v.scalar), width(v));
            } else {
                // Nested objects wait until all the inline fields are written; writing one here
                // would split the table and spoil its size.
                refs.push_back({buf_.size(), &v});
                put(0, 4);
            }
        }
        uint16_t tsize = uint16_t(buf_.size() - table);
        std::memcpy(buf_.data() + table_size_slot, &tsize, 2);
        for (auto& [slot, v] : refs) {
            if (v->kind == Value::String) {
                patch(slot, buf_.size());
                // The length leaves out the terminating zero byte that follows the text.
                put(v->text.size(), 4);
                buf_.insert(buf_.end(), v->text.begin(), v->text.end());
                buf_.push_back(0);
            } else if (v->kind == Value::TableRef) {
                size_t at = write_table(*v->table);
                patch(slot, at);
            } else {
                patch(slot, buf_.size());
                put(v->tables.size(), 4);
                size_t first = buf_.size();
                // The whole offset vector is reserved before any element is written, because
                // elements append to the same buffer and the slots must stay contiguous.
                put(0, 4 * v->tables.size());
                for (size_t k = 0; k < v->tables.size(); ++k) {
                    size_t at = write_table(*v->tables[k]);
                    patch(first + 4 * k, at);
                }
            }
        }
        return table;
    }
    std::vector<uint8_t> buf_;
};

inline std::string base64(const std::vector<uint8_t>& in) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Full groups of three bytes become four characters. What remains is zero, one or two bytes,
    // and the branches below pad it: the byte 4D gives TQ==, and 4D 61 gives TWE=. Empty input
    // gives an empty string.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        for (int k = 3; k >= 0; --k) out.push_back(A[(v >> (6 * k)) & 63]);
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(in[i]) << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace velmora::formats::testing
