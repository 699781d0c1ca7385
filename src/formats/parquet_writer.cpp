#include "formats/parquet_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "formats/parquet_codec.hpp"
#include "formats/parquet_encoding.hpp"
#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

struct LeafPlan {
    PhysicalType physical;
    SchemaElement element;
};

bool primitive_supported(TypeId id) {
    switch (id) {
        case TypeId::Boolean: case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        case TypeId::Float32: case TypeId::Float64: case TypeId::Utf8: case TypeId::Binary:
            return true;
        default:
            return false;
    }
}

SchemaElement leaf_element(const Field& f) {
    SchemaElement e;
    e.name = f.name;
    e.has_repetition = true;
    e.repetition = f.nullable ? Repetition::Optional : Repetition::Required;
    auto integer = [&](PhysicalType p, int bits, bool sign, int32_t conv) {
        e.type = p;
        e.logical.kind = LogicalType::Integer;
        e.logical.bit_width = int8_t(bits);
        e.logical.is_signed = sign;
        e.converted_type = conv;
    };
    switch (f.type.id) {
        case TypeId::Boolean: e.type = PhysicalType::Boolean; break;
        case TypeId::Int8: integer(PhysicalType::Int32, 8, true, converted::Int8); break;
        case TypeId::Int16: integer(PhysicalType::Int32, 16, true, converted::Int16); break;
        case TypeId::Int32: e.type = PhysicalType::Int32; break;
        case TypeId::Int64: e.type = PhysicalType::Int64; break;
        case TypeId::UInt8: integer(PhysicalType::Int32, 8, false, converted::Uint8); break;
        case TypeId::UInt16: integer(PhysicalType::Int32, 16, false, converted::Uint16); break;
        case TypeId::UInt32: integer(PhysicalType::Int32, 32, false, converted::Uint32); break;
        case TypeId::UInt64: integer(PhysicalType::Int64, 64, false, converted::Uint64); break;
        case TypeId::Float32: e.type = PhysicalType::Float; break;
        case TypeId::Float64: e.type = PhysicalType::Double; break;
        case TypeId::Utf8:
            e.type = PhysicalType::ByteArray;
            e.logical.kind = LogicalType::String;
            e.converted_type = converted::Utf8;
            break;
        case TypeId::Binary: e.type = PhysicalType::ByteArray; break;
        default: fail("Cannot write a column of type " + f.type.to_string());
    }
    return e;
}

// One leaf's levels and the positions of its values in the leaf array, for
// a range of rows.
struct Shredded {
    std::vector<uint32_t> def, rep;
    std::vector<int64_t> value_index;
    int64_t entries = 0;
};

class ColumnWriter {
public:
    ColumnWriter(const Field& field, const Array& array, const WriterOptions& opt)
        : field_(field), array_(array), opt_(opt) {
        is_list_ = field.type.is_list();
        if (is_list_) {
            if (field.type.children.size() != 1 || array.children.size() != 1) fail("List column without items");
            const Field& item = field.type.children[0];
            if (!primitive_supported(item.type.id)) fail("Cannot write list items of type " + item.type.to_string());
            leaf_ = &array.children[0];
            leaf_type_ = item.type;
            item_nullable_ = item.nullable;
            max_def_ = int16_t((field.nullable ? 1 : 0) + 1 + (item.nullable ? 1 : 0));
            max_rep_ = 1;
        } else {
            if (!primitive_supported(field.type.id)) fail("Cannot write a column of type " + field.type.to_string());
            leaf_ = &array;
            leaf_type_ = field.type;
            max_def_ = field.nullable ? 1 : 0;
            max_rep_ = 0;
        }
        Field leaf_field{is_list_ ? "item" : field.name, leaf_type_, is_list_ ? item_nullable_ : field.nullable};
        leaf_elem_ = leaf_element(leaf_field);
        physical_ = *leaf_elem_.type;
    }

    void append_schema(std::vector<SchemaElement>& schema) const {
        if (!is_list_) {
            schema.push_back(leaf_elem_);
            return;
        }
        SchemaElement list;
        list.name = field_.name;
        list.has_repetition = true;
        list.repetition = field_.nullable ? Repetition::Optional : Repetition::Required;
        list.num_children = 1;
        list.converted_type = converted::List;
        list.logical.kind = LogicalType::List;
        schema.push_back(list);
        SchemaElement rep;
        rep.name = "list";
        rep.has_repetition = true;
        rep.repetition = Repetition::Repeated;
        rep.num_children = 1;
        schema.push_back(rep);
        schema.push_back(leaf_elem_);
    }

    std::vector<std::string> path() const {
        if (!is_list_) return {field_.name};
        return {field_.name, "list", "item"};
    }

    // Writes the chunk for rows [r0, r1) to `out`, returning its metadata.
    ColumnChunk write_chunk(int64_t r0, int64_t r1, std::vector<uint8_t>& out);

private:
    void shred_row(int64_t row, Shredded& s) const;
    void plain_value(int64_t i, std::vector<uint8_t>& out) const;
    void write_page(const Shredded& s, size_t e0, size_t e1, size_t v0, size_t v1, std::vector<uint8_t>& out,
                    ColumnMetaData& meta);
    void emit_page(PageHeader h, const std::vector<uint8_t>& body, std::vector<uint8_t>& out, ColumnMetaData& meta);

    const Field& field_;
    const Array& array_;
    const WriterOptions& opt_;
    bool is_list_ = false;
    bool item_nullable_ = false;
    const Array* leaf_ = nullptr;
    DataType leaf_type_;
    SchemaElement leaf_elem_;
    PhysicalType physical_ = PhysicalType::Int32;
    int16_t max_def_ = 0;
    int16_t max_rep_ = 0;
    // Dictionary of the current chunk: value index -> dictionary index.
    bool use_dict_ = false;
    std::vector<uint32_t> dict_index_;  // per leaf value position
    int64_t dict_base_ = 0;
    uint32_t dict_count_ = 0;
};

void ColumnWriter::shred_row(int64_t row, Shredded& s) const {
    if (!is_list_) {
        if (max_def_) s.def.push_back(array_.is_valid(row) ? 1 : 0);
        if (array_.is_valid(row)) s.value_index.push_back(row);
        ++s.entries;
        return;
    }
    const uint32_t list_def = field_.nullable ? 1 : 0;
    if (array_.is_null(row)) {
        s.def.push_back(0);
        s.rep.push_back(0);
        ++s.entries;
        return;
    }
    auto [b, e] = array_.list_range(row);
    if (b == e) {
        s.def.push_back(list_def);
        s.rep.push_back(0);
        ++s.entries;
        return;
    }
    for (int64_t k = b; k < e; ++k) {
        bool valid = leaf_->is_valid(k);
        s.def.push_back(valid ? uint32_t(max_def_) : uint32_t(max_def_ - 1));
        s.rep.push_back(k == b ? 0 : 1);
        if (valid) s.value_index.push_back(k);
        ++s.entries;
    }
}

void ColumnWriter::plain_value(int64_t i, std::vector<uint8_t>& out) const {
    const Array& a = *leaf_;
    auto put = [&](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    switch (leaf_type_.id) {
        case TypeId::Int8: { int32_t v = a.value<int8_t>(i); put(&v, 4); break; }
        case TypeId::Int16: { int32_t v = a.value<int16_t>(i); put(&v, 4); break; }
        case TypeId::UInt8: { int32_t v = a.value<uint8_t>(i); put(&v, 4); break; }
        case TypeId::UInt16: { int32_t v = a.value<uint16_t>(i); put(&v, 4); break; }
        case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32:
            put(a.values.data() + size_t(i) * 4, 4);
            break;
        case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64:
            put(a.values.data() + size_t(i) * 8, 8);
            break;
        case TypeId::Utf8: case TypeId::Binary: {
            std::string_view v = a.bytes(i);
            uint32_t n = uint32_t(v.size());
            put(&n, 4);
            put(v.data(), v.size());
            break;
        }
        default:
            fail("unreachable value type");
    }
}

void ColumnWriter::emit_page(PageHeader h, const std::vector<uint8_t>& body, std::vector<uint8_t>& out,
                             ColumnMetaData& meta) {
    std::vector<uint8_t> comp;
    compress(opt_.codec, body.data(), body.size(), comp, opt_.compression_level);
    h.uncompressed_page_size = int32_t(body.size());
    h.compressed_page_size = int32_t(comp.size());
    std::vector<uint8_t> hdr = serialize_page_header(h);
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), comp.begin(), comp.end());
    meta.total_uncompressed_size += int64_t(hdr.size() + body.size());
    meta.total_compressed_size += int64_t(hdr.size() + comp.size());
}

void ColumnWriter::write_page(const Shredded& s, size_t e0, size_t e1, size_t v0, size_t v1,
                              std::vector<uint8_t>& out, ColumnMetaData& meta) {
    std::vector<uint8_t> body;
    auto levels = [&](const std::vector<uint32_t>& lv, int16_t max_level) {
        RleEncoder enc(bit_width_for(uint64_t(max_level)));
        for (size_t i = e0; i < e1; ++i) enc.put(lv[i]);
        std::vector<uint8_t> bytes = enc.finish();
        uint32_t n = uint32_t(bytes.size());
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
        body.insert(body.end(), bytes.begin(), bytes.end());
    };
    if (max_rep_) levels(s.rep, max_rep_);
    if (max_def_) levels(s.def, max_def_);
    DataPageHeader d;
    d.num_values = int32_t(e1 - e0);
    d.definition_level_encoding = Encoding::Rle;
    d.repetition_level_encoding = Encoding::Rle;
    if (use_dict_) {
        d.encoding = Encoding::RleDictionary;
        int bw = std::max(1, bit_width_for(dict_count_ ? dict_count_ - 1 : 0));
        body.push_back(uint8_t(bw));
        RleEncoder enc(bw);
        for (size_t v = v0; v < v1; ++v) enc.put(dict_index_[size_t(s.value_index[v] - dict_base_)]);
        std::vector<uint8_t> bytes = enc.finish();
        body.insert(body.end(), bytes.begin(), bytes.end());
    } else if (physical_ == PhysicalType::Boolean) {
        d.encoding = Encoding::Plain;
        size_t base = body.size();
        body.resize(base + (v1 - v0 + 7) / 8, 0);
        for (size_t v = v0; v < v1; ++v)
            if (leaf_->value<uint8_t>(s.value_index[v])) body[base + (v - v0) / 8] |= uint8_t(1u << ((v - v0) % 8));
    } else {
        d.encoding = Encoding::Plain;
        int w = fixed_width(leaf_type_);
        bool direct = (w == 4 && physical_ != PhysicalType::Int32) || w == 8 ||
                      (w == 4 && (leaf_type_.id == TypeId::Int32 || leaf_type_.id == TypeId::UInt32));
        if (direct && !s.value_index.empty() && max_def_ == 0 && max_rep_ == 0) {
            // Contiguous rows: one copy.
            const uint8_t* src = leaf_->values.data() + size_t(s.value_index[v0]) * size_t(w);
            body.insert(body.end(), src, src + (v1 - v0) * size_t(w));
        } else {
            for (size_t v = v0; v < v1; ++v) plain_value(s.value_index[v], body);
        }
    }
    PageHeader h;
    h.type = PageType::DataPage;
    h.data_page = d;
    emit_page(h, body, out, meta);
}

ColumnChunk ColumnWriter::write_chunk(int64_t r0, int64_t r1, std::vector<uint8_t>& out) {
    Shredded s;
    for (int64_t r = r0; r < r1; ++r) shred_row(r, s);
    ColumnChunk cc;
    ColumnMetaData meta;
    meta.type = physical_;
    meta.path = path();
    meta.codec = opt_.codec;
    meta.num_values = s.entries;
    int64_t chunk_start = int64_t(out.size());

    // Dictionary for strings whose distinct values stay small.
    use_dict_ = false;
    if (opt_.dictionary && physical_ == PhysicalType::ByteArray && !s.value_index.empty()) {
        std::unordered_map<std::string_view, uint32_t> ids;
        std::vector<uint8_t> dict_page;
        dict_base_ = s.value_index.front();
        int64_t span = s.value_index.back() - dict_base_ + 1;
        dict_index_.assign(size_t(span), 0);
        bool ok = true;
        for (int64_t vi : s.value_index) {
            std::string_view v = leaf_->bytes(vi);
            auto [it, inserted] = ids.try_emplace(v, uint32_t(ids.size()));
            if (inserted) {
                uint32_t n = uint32_t(v.size());
                dict_page.insert(dict_page.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
                dict_page.insert(dict_page.end(), v.begin(), v.end());
                if (int64_t(dict_page.size()) > opt_.dictionary_limit_bytes) {
                    ok = false;
                    break;
                }
            }
            dict_index_[size_t(vi - dict_base_)] = it->second;
        }
        if (ok) {
            use_dict_ = true;
            dict_count_ = uint32_t(ids.size());
            PageHeader h;
            h.type = PageType::DictionaryPage;
            h.dictionary_page = DictionaryPageHeader{int32_t(dict_count_), Encoding::Plain};
            meta.dictionary_page_offset = int64_t(out.size());
            emit_page(h, dict_page, out, meta);
        } else {
            dict_index_.clear();
        }
    }
    meta.data_page_offset = int64_t(out.size());

    // Pages cut at row starts once they reach the size target.
    int w = physical_ == PhysicalType::ByteArray ? 0 : std::max(1, fixed_width(leaf_type_));
    size_t e0 = 0, v0 = 0, e = 0, v = 0;
    int64_t bytes = 0;
    while (e < size_t(s.entries)) {
        // Advance over one row.
        size_t row_end = e + 1;
        if (max_rep_) while (row_end < size_t(s.entries) && s.rep[row_end] != 0) ++row_end;
        for (; e < row_end; ++e) {
            bool has_value = max_def_ == 0 || s.def[e] == uint32_t(max_def_);
            if (has_value) {
                bytes += use_dict_ ? 2 : w ? w : int64_t(leaf_->bytes(s.value_index[v]).size()) + 4;
                ++v;
            }
            bytes += 1;
        }
        if (bytes >= opt_.page_bytes) {
            write_page(s, e0, e, v0, v, out, meta);
            e0 = e;
            v0 = v;
            bytes = 0;
        }
    }
    if (e > e0 || s.entries == 0) write_page(s, e0, e, v0, v, out, meta);

    meta.encodings = {Encoding::Rle, use_dict_ ? Encoding::RleDictionary : Encoding::Plain};
    if (use_dict_) meta.encodings.push_back(Encoding::Plain);
    cc.file_offset = chunk_start;
    cc.meta = std::move(meta);
    return cc;
}

}  // namespace

Result<std::vector<uint8_t>> write_parquet(const RecordBatch& batch, const WriterOptions& options) {
    try {
        if (batch.schema.size() != batch.columns.size()) fail("Batch schema and columns differ in number");
        for (const Array& a : batch.columns)
            if (a.length != batch.num_rows) fail("Batch columns differ in length");
        std::vector<ColumnWriter> writers;
        writers.reserve(batch.columns.size());
        for (size_t i = 0; i < batch.columns.size(); ++i) writers.emplace_back(batch.schema[i], batch.columns[i], options);

        FileMetaData meta;
        meta.version = 2;
        meta.created_by = options.created_by;
        SchemaElement root;
        root.name = "schema";
        root.num_children = int32_t(writers.size());
        meta.schema.push_back(root);
        for (const auto& w : writers) w.append_schema(meta.schema);

        std::vector<uint8_t> out = {'P', 'A', 'R', '1'};
        int64_t step = std::max<int64_t>(1, options.row_group_rows);
        for (int64_t r0 = 0; r0 < batch.num_rows; r0 += step) {
            int64_t r1 = std::min(batch.num_rows, r0 + step);
            RowGroup rg;
            rg.num_rows = r1 - r0;
            for (auto& w : writers) {
                rg.columns.push_back(w.write_chunk(r0, r1, out));
                rg.total_byte_size += rg.columns.back().meta->total_uncompressed_size;
            }
            meta.row_groups.push_back(std::move(rg));
        }
        meta.num_rows = batch.num_rows;
        std::vector<uint8_t> footer = serialize_file_metadata(meta);
        out.insert(out.end(), footer.begin(), footer.end());
        uint32_t n = uint32_t(footer.size());
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
        out.insert(out.end(), {'P', 'A', 'R', '1'});
        return out;
    } catch (const ParquetError& e) {
        return Error::msg(e.what());
    }
}

}  // namespace velmora::formats
