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

inline nlohmann::json float_json(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return v;
}

// One cell as DuckDB's to_json prints it (NaN and infinities as strings).
inline nlohmann::json cell_json(const Array& a, int64_t row) {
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
        case TypeId::Float32: return float_json(a.value<float>(row));
        case TypeId::Float64: return float_json(a.value<double>(row));
        case TypeId::Utf8: case TypeId::LargeUtf8: return std::string(a.bytes(row));
        case TypeId::List: case TypeId::LargeList: {
            auto j = nlohmann::json::array();
            auto [b, e] = a.list_range(row);
            for (int64_t k = b; k < e; ++k) j.push_back(cell_json(a.children[0], k));
            return j;
        }
        case TypeId::Map: {
            auto j = nlohmann::json::object();
            auto [b, e] = a.list_range(row);
            const Array& kv = a.children[0];
            for (int64_t k = b; k < e; ++k) j[cell_json(kv.children[0], k).dump()] = cell_json(kv.children[1], k);
            return j;
        }
        case TypeId::Struct: {
            auto j = nlohmann::json::object();
            for (size_t c = 0; c < a.children.size(); ++c) j[t.children[c].name] = cell_json(a.children[c], row);
            return j;
        }
        default:
            return "<" + std::string(type_name(t.id)) + ">";
    }
}

// DuckDB's name for a type ("BIGINT", "DOUBLE[]", "STRUCT(a INTEGER)").
inline std::string duck_type(const DataType& t) {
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

struct HandPage {
    PageHeader header;
    std::vector<uint8_t> body;  // already compressed
};

struct HandColumn {
    std::vector<HandPage> pages;
    Codec codec = Codec::Uncompressed;
    int64_t num_values = 0;
    PhysicalType type = PhysicalType::Int32;
    std::vector<std::string> path;
};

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
        m.path = c.path;
        m.codec = c.codec;
        m.num_values = c.num_values;
        m.data_page_offset = int64_t(out.size());
        cc.file_offset = m.data_page_offset;
        for (const HandPage& p : c.pages) {
            if (p.header.type == PageType::DictionaryPage) m.dictionary_page_offset = int64_t(out.size());
            auto h = serialize_page_header(p.header);
            out.insert(out.end(), h.begin(), h.end());
            out.insert(out.end(), p.body.begin(), p.body.end());
            if (p.header.type == PageType::DictionaryPage) m.data_page_offset = int64_t(out.size());
        }
        m.total_compressed_size = int64_t(out.size()) - cc.file_offset;
        m.total_uncompressed_size = m.total_compressed_size;
        cc.meta = m;
        rg.columns.push_back(cc);
    }
    meta.row_groups.push_back(rg);
    auto footer = serialize_file_metadata(meta);
    out.insert(out.end(), footer.begin(), footer.end());
    uint32_t n = uint32_t(footer.size());
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    out.insert(out.end(), {'P', 'A', 'R', '1'});
    return out;
}

inline SchemaElement leaf(std::string name, PhysicalType type, Repetition rep) {
    SchemaElement e;
    e.name = std::move(name);
    e.type = type;
    e.repetition = rep;
    e.has_repetition = true;
    return e;
}

inline SchemaElement group(std::string name, int children, Repetition rep) {
    SchemaElement e;
    e.name = std::move(name);
    e.num_children = children;
    e.repetition = rep;
    e.has_repetition = true;
    return e;
}

inline SchemaElement root(int children) {
    SchemaElement e;
    e.name = "schema";
    e.num_children = children;
    return e;
}

inline std::string source_dir() {
    const char* env = std::getenv("VELMORA_SOURCE_DIR");
    return env ? env : VELMORA_SOURCE_DIR;
}

}  // namespace velmora::formats::testing
