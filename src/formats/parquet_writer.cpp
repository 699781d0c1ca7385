/*
 * Encodes record batches as a Parquet file and streams it to a byte sink. Opening turns each field
 * into a ColumnPlan and the footer's schema; each batch is then cut into row groups, and a
 * ChunkWriter per column derives levels, tries a dictionary for strings, cuts pages and sends them
 * out at once. Offsets and sizes gather in the State's metadata, which closing writes as the
 * footer, so a file is readable only after a successful close. The chunk writers share one
 * ChunkScratch, so chunks must be built one after another. Once bytes of a failed batch have gone
 * out, the writer refuses further work.
 */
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

// These are the types that plain_value, or the bit packing of booleans in write_page, can encode.
// Lists are not among them, so a list of lists is refused.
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

// Unnamed: the element names the plan's field when the schema is laid out.
SchemaElement leaf_element(const Field& f) {
    SchemaElement e;
    e.has_repetition = true;
    e.repetition = f.nullable ? Repetition::Optional : Repetition::Required;
    // Parquet has no physical integer narrower than 32 bits, so small and unsigned types are told
    // apart by annotation. Both the logical and the converted form are set, so a reader that knows
    // only one still finds it.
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
        // A bare Int32 or Int64 already reads back as the signed type of that width, so no
        // annotation is needed.
        case TypeId::Int32: e.type = PhysicalType::Int32; break;
        case TypeId::Int64: e.type = PhysicalType::Int64; break;
        case TypeId::UInt8: integer(PhysicalType::Int32, 8, false, converted::Uint8); break;
        case TypeId::UInt16: integer(PhysicalType::Int32, 16, false, converted::Uint16); break;
        case TypeId::UInt32: integer(PhysicalType::Int32, 32, false, converted::Uint32); break;
        case TypeId::UInt64: integer(PhysicalType::Int64, 64, false, converted::Uint64); break;
        case TypeId::Float32: e.type = PhysicalType::Float; break;
        case TypeId::Float64: e.type = PhysicalType::Double; break;
        // The annotations are what separate text from Binary, which has the same physical type.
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

// How one top-level field lies in the file, fixed by its type alone: every
// batch of the file shares it.
struct ColumnPlan {
    Field field;
    bool is_list = false;
    bool item_nullable = false;
    DataType leaf_type;
    SchemaElement leaf_elem;
    PhysicalType physical = PhysicalType::Int32;
    int16_t max_def = 0;
    int16_t max_rep = 0;

    explicit ColumnPlan(const Field& f) : field(f) {
        is_list = f.type.is_list();
        if (is_list) {
            if (f.type.children.size() != 1) fail("List column without items");
            const Field& item = f.type.children[0];
            if (!primitive_supported(item.type.id)) fail("Cannot write list items of type " + item.type.to_string());
            leaf_type = item.type;
            item_nullable = item.nullable;
            // A level each for a nullable list, for having an item at all, and for a nullable
            // item. With both nullable that is 3: 0 is a null list, 1 an empty one, 2 a null item
            // and 3 a value. With neither it is 1.
            max_def = int16_t((f.nullable ? 1 : 0) + 1 + (item.nullable ? 1 : 0));
            max_rep = 1;
        } else {
            if (!primitive_supported(f.type.id)) fail("Cannot write a column of type " + f.type.to_string());
            leaf_type = f.type;
            max_def = f.nullable ? 1 : 0;
            max_rep = 0;
        }
        Field leaf_field{is_list ? "item" : f.name, leaf_type, is_list ? item_nullable : f.nullable};
        leaf_elem = leaf_element(leaf_field);
        physical = *leaf_elem.type;
    }

    // The elements name the plan's own field, so the plan outlives them.
    void append_schema(std::vector<SchemaElement>& schema) const {
        SchemaElement leaf = leaf_elem;
        // This view points into the plan's own string, so plans must not be moved or changed once
        // their elements are in the schema.
        leaf.name = is_list ? std::string_view("item") : std::string_view(field.name);
        if (!is_list) {
            schema.push_back(leaf);
            return;
        }
        // A list takes three elements, parents first: the annotated group, a repeated group named
        // "list", and the item. Nullability of the list sits on the first and that of the item on
        // the last; the middle one only repeats.
        SchemaElement list;
        list.name = field.name;
        list.has_repetition = true;
        list.repetition = field.nullable ? Repetition::Optional : Repetition::Required;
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
        schema.push_back(leaf);
    }
};

// One leaf's levels and the positions of its values in the leaf array, for
// a range of rows. A required flat column needs neither levels nor
// positions: its value v is row `first` + v.
struct Shredded {
    std::vector<uint32_t> def, rep;
    std::vector<int64_t> value_index;
    // Level entries, which include nulls and empty lists, so there may be more of them than
    // values. Rows [5, null, 7] give 3 entries but only the value positions 0 and 2.
    int64_t entries = 0;
    bool identity = false;
    int64_t first = 0;

    size_t values() const { return identity ? size_t(entries) : value_index.size(); }
    int64_t index(size_t v) const { return identity ? first + int64_t(v) : value_index[v]; }
};

// What a chunk is built in, kept from one chunk to the next: a row group of
// a long file would otherwise map fresh memory for its levels, positions
// and page bodies, column after column.
struct ChunkScratch {
    Shredded shredded;
    std::vector<uint8_t> body;
    std::vector<uint8_t> compressed;
    std::vector<uint32_t> dict_index;  // per leaf value position: its dictionary index
};

// Where a chunk's pages go: straight to the file's sink, each header and
// body as it is made, rather than gathered into the chunk first. After a
// failed write nothing more goes out.
struct PageOut {
    const ByteSink& sink;
    // Refers to the writer's running total, so offset() counts from the start of the file and not
    // of the chunk.
    std::uint64_t& written;
    Status status = ok_status();

    int64_t offset() const { return int64_t(written); }
    void put(const uint8_t* data, size_t size) {
        // A failure is not thrown: the chunk's later pages are dropped here, and the caller looks
        // at status once the chunk is done.
        if (!status || size == 0) return;
        status = sink(std::string_view(reinterpret_cast<const char*>(data), size));
        written += size;
    }
};

// Writes one column chunk of one row group.
class ChunkWriter {
public:
    // Keeps references to the plan, array, options and scratch, so all of them must outlive it.
    // Shape errors are thrown here, before a page is made, so that a batch can be refused with
    // nothing sent.
    ChunkWriter(const ColumnPlan& plan, const Array& array, const WriterOptions& opt, ChunkScratch& scratch)
        : plan_(plan), array_(array), opt_(opt), scratch_(scratch), dict_index_(scratch.dict_index) {
        if (plan.is_list) {
            if (array.children.size() != 1) fail("List column without items");
            leaf_ = &array.children[0];
        } else {
            leaf_ = &array;
        }
        // An indexed column holds one uint32_t per row in `values`, naming a string in its single
        // child. It is taken only as a flat byte-array column without a validity buffer, and its
        // strings may not be indexed in turn.
        if (leaf_->indexed) {
            if (plan.is_list || plan.physical != PhysicalType::ByteArray || !array.validity.empty() ||
                array.children.size() != 1 || !array.children[0].type.is_binary_like() ||
                array.children[0].indexed || array.values.size() != size_t(array.length) * sizeof(uint32_t))
                fail("Indexed column of a shape the writer does not take");
            strings_ = &array.children[0];
        }
    }

    // Writes the chunk for rows [r0, r1) to `out` and returns its metadata.
    ColumnChunk write(int64_t r0, int64_t r1, PageOut& out);

private:
    void shred_row(int64_t row, Shredded& s) const;
    // The bytes of leaf value i, given itself or by index.
    std::string_view text(int64_t i) const { return strings_ ? strings_->bytes(string_index(i)) : leaf_->bytes(i); }
    uint32_t string_index(int64_t i) const { return checked_string_index(leaf_->value<uint32_t>(i)); }
    // An index comes from the caller's data, so it is checked before it reaches the offsets of
    // strings_. The compare is made in 64 bits, so an index above INT32_MAX does not turn
    // negative.
    uint32_t checked_string_index(uint32_t k) const {
        if (int64_t(k) >= strings_->length) fail("Index past the strings of an indexed column");
        return k;
    }
    void plain_value(int64_t i, std::vector<uint8_t>& out) const;
    void write_page(const Shredded& s, size_t e0, size_t e1, size_t v0, size_t v1, PageOut& out,
                    ColumnMetaData& meta);
    void emit_page(PageHeader h, const std::vector<uint8_t>& body, PageOut& out, ColumnMetaData& meta);
    bool build_dictionary(const Shredded& s, std::vector<uint8_t>& page);
    bool build_dictionary_by_index(const Shredded& s, std::vector<uint8_t>& page);

    const ColumnPlan& plan_;
    const Array& array_;
    const WriterOptions& opt_;
    ChunkScratch& scratch_;
    const Array* leaf_ = nullptr;
    const Array* strings_ = nullptr;  // the distinct values of an indexed column
    // Dictionary of the current chunk: value index -> dictionary index.
    bool use_dict_ = false;
    std::vector<uint32_t>& dict_index_;  // per leaf value position
    // The leaf position that dict_index_[0] stands for. Positions are stored relative to it, so a
    // row group deep in a long array needs no entries for the rows before it.
    int64_t dict_base_ = 0;
    uint32_t dict_count_ = 0;
};

// Appends the entries of one row. Rows must come in order, since levels and value positions are
// matched up only by the order in which they were added.
void ChunkWriter::shred_row(int64_t row, Shredded& s) const {
    if (!plan_.is_list) {
        if (plan_.max_def) s.def.push_back(array_.is_valid(row) ? 1 : 0);
        if (array_.is_valid(row)) s.value_index.push_back(row);
        ++s.entries;
        return;
    }
    const uint32_t list_def = plan_.field.nullable ? 1 : 0;
    if (array_.is_null(row)) {
        s.def.push_back(0);
        s.rep.push_back(0);
        ++s.entries;
        return;
    }
    auto [b, e] = array_.list_range(row);
    // An empty list still takes one entry, or the row would vanish from the file. It has no value,
    // and its level shows a defined list without items.
    if (b == e) {
        s.def.push_back(list_def);
        s.rep.push_back(0);
        ++s.entries;
        return;
    }
    for (int64_t k = b; k < e; ++k) {
        bool valid = leaf_->is_valid(k);
        // Repetition 0 opens the row and 1 continues it. For a nullable list of nullable items,
        // [a, null] gives definition levels 3, 2 and repetition levels 0, 1, and only the position
        // of a is kept.
        s.def.push_back(valid ? uint32_t(plan_.max_def) : uint32_t(plan_.max_def - 1));
        s.rep.push_back(k == b ? 0 : 1);
        if (valid) s.value_index.push_back(k);
        ++s.entries;
    }
}

void ChunkWriter::plain_value(int64_t i, std::vector<uint8_t>& out) const {
    const Array& a = *leaf_;
    auto put = [&](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    // Integers of 8 and 16 bits are widened to the 4 bytes of physical Int32, keeping their sign
    // or filling with zeros by type. Booleans do not come here, since write_page packs them as
    // bits.
    switch (plan_.leaf_type.id) {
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
        // A byte array goes out as a 4-byte length and then its bytes, so "abc" takes 7 bytes.
        case TypeId::Utf8: case TypeId::Binary: {
            std::string_view v = text(i);
            uint32_t n = uint32_t(v.size());
            put(&n, 4);
            put(v.data(), v.size());
            break;
        }
        default:
            fail("unreachable value type");
    }
}

void ChunkWriter::emit_page(PageHeader h, const std::vector<uint8_t>& body, PageOut& out, ColumnMetaData& meta) {
    // Without a codec the body goes out as it is, not through a copy.
    std::vector<uint8_t>& comp = scratch_.compressed;
    // Compressed bytes go to a buffer of their own, because `body` is still needed as input and
    // may itself be part of the scratch.
    const std::vector<uint8_t>& stored = opt_.codec == Codec::Uncompressed ? body : comp;
    if (opt_.codec != Codec::Uncompressed) {
        comp.clear();
        compress(opt_.codec, body.data(), body.size(), comp, opt_.compression_level);
    }
    // Both sizes go into the header, so the body has to be compressed before the header can be
    // serialized and sent.
    h.uncompressed_page_size = int32_t(body.size());
    h.compressed_page_size = int32_t(stored.size());
    std::vector<uint8_t> hdr = serialize_page_header(h);
    out.put(hdr.data(), hdr.size());
    out.put(stored.data(), stored.size());
    // Headers count towards both totals; only the body differs between them.
    meta.total_uncompressed_size += int64_t(hdr.size() + body.size());
    meta.total_compressed_size += int64_t(hdr.size() + stored.size());
}

// Builds one data page from entries [e0, e1) and values [v0, v1). The two ranges must match: v1 -
// v0 is the number of entries among them that reach the maximum definition level.
void ChunkWriter::write_page(const Shredded& s, size_t e0, size_t e1, size_t v0, size_t v1, PageOut& out,
                             ColumnMetaData& meta) {
    std::vector<uint8_t>& body = scratch_.body;
    body.clear();
    // Each run of levels is preceded by its encoded size in 4 bytes, which tells a reader where
    // the next part begins. The bit width is not stored, since it follows from the schema: a
    // maximum of 3 needs 2 bits.
    auto levels = [&](const std::vector<uint32_t>& lv, int16_t max_level) {
        RleEncoder enc(bit_width_for(uint64_t(max_level)));
        for (size_t i = e0; i < e1; ++i) enc.put(lv[i]);
        std::vector<uint8_t> bytes = enc.finish();
        uint32_t n = uint32_t(bytes.size());
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
        body.insert(body.end(), bytes.begin(), bytes.end());
    };
    // Repetition levels come before definition levels, and both before the values; this is the
    // order a data page is read in. A kind whose maximum is 0 is left out altogether, length
    // included.
    if (plan_.max_rep) levels(s.rep, plan_.max_rep);
    if (plan_.max_def) levels(s.def, plan_.max_def);
    DataPageHeader d;
    // Counts entries, so nulls and empty lists are included although no value is stored for them.
    d.num_values = int32_t(e1 - e0);
    d.definition_level_encoding = Encoding::Rle;
    d.repetition_level_encoding = Encoding::Rle;
    if (use_dict_) {
        d.encoding = Encoding::RleDictionary;
        // The highest index sets the width: 5 distinct values go up to index 4 and take 3 bits. A
        // single value would need none, and is given 1. Unlike the levels, the indices follow a
        // width byte and have no length, as they run to the end of the page.
        int bw = std::max(1, bit_width_for(dict_count_ ? dict_count_ - 1 : 0));
        body.push_back(uint8_t(bw));
        RleEncoder enc(bw);
        if (s.identity && v1 > v0) {
            // Contiguous indices, in long runs of one value (a run id, a
            // metric name): each run handed over whole.
            const uint32_t* ids = dict_index_.data() + size_t(s.index(v0) - dict_base_);
            const size_t n = v1 - v0;
            for (size_t v = 0; v < n;) {
                const uint32_t id = ids[v];
                size_t e = v + 1;
                while (e < n && ids[e] == id) ++e;
                enc.put_repeated(id, e - v);
                v = e;
            }
        } else {
            // Value positions may have gaps where nulls lie, so each index is looked up by
            // position and not by v.
            for (size_t v = v0; v < v1; ++v) enc.put(dict_index_[size_t(s.index(v) - dict_base_)]);
        }
        std::vector<uint8_t> bytes = enc.finish();
        body.insert(body.end(), bytes.begin(), bytes.end());
    } else if (plan_.physical == PhysicalType::Boolean) {
        d.encoding = Encoding::Plain;
        size_t base = body.size();
        // Bits are packed from the lowest up, and the new bytes start at zero so that only true
        // values need a write. Ten values take (10 + 7) / 8 = 2 bytes, and the tenth is bit 1 of
        // the second byte.
        body.resize(base + (v1 - v0 + 7) / 8, 0);
        for (size_t v = v0; v < v1; ++v)
            if (leaf_->value<uint8_t>(s.index(v))) body[base + (v - v0) / 8] |= uint8_t(1u << ((v - v0) % 8));
    } else {
        d.encoding = Encoding::Plain;
        const TypeId id = plan_.leaf_type.id;
        int w = fixed_width(plan_.leaf_type);
        // True when a value has the same bytes in memory as in the page. Integers narrower than 32
        // bits are not direct, since they must be widened first.
        bool direct = (w == 4 && plan_.physical != PhysicalType::Int32) || w == 8 ||
                      (w == 4 && (id == TypeId::Int32 || id == TypeId::UInt32));
        // Without levels the values are neighbouring rows, so one block copy serves. With nulls or
        // lists there can be gaps between positions, and values are fetched one by one.
        if (direct && v1 > v0 && plan_.max_def == 0 && plan_.max_rep == 0) {
            // Contiguous rows: one copy.
            const uint8_t* src = leaf_->values.data() + size_t(s.index(v0)) * size_t(w);
            body.insert(body.end(), src, src + (v1 - v0) * size_t(w));
        } else {
            for (size_t v = v0; v < v1; ++v) plain_value(s.index(v), body);
        }
    }
    PageHeader h;
    h.type = PageType::DataPage;
    h.data_page = d;
    emit_page(h, body, out, meta);
}

// The chunk's dictionary page, or false when its distinct values grow past
// the limit. Run ids and metric names come in long runs of one value: a
// value equal to the one before skips the lookup.
bool ChunkWriter::build_dictionary(const Shredded& s, std::vector<uint8_t>& page) {
    // Needs at least one value, which write checks before calling, and positions in ascending
    // order. First and last positions of 100 and 180 give a span of 81 slots; slots of nulls in
    // between keep 0 and are not read.
    dict_base_ = s.index(0);
    int64_t span = s.index(s.values() - 1) - dict_base_ + 1;
    dict_index_.assign(size_t(span), 0);
    if (strings_ != nullptr) return build_dictionary_by_index(s, page);
    // The keys are views into the leaf array's bytes, which stay in place while the chunk is
    // written, so no string is copied for the lookup.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::string_view last;
    uint32_t last_id = 0;
    bool have_last = false;
    for (size_t v = 0; v < s.values(); ++v) {
        const int64_t vi = s.index(v);
        std::string_view value = leaf_->bytes(vi);
        // have_last is needed because `last` starts out empty, and an empty first value would
        // otherwise pass for a repeat and never enter the dictionary.
        if (!have_last || value != last) {
            // A new value gets the count of those before it, which is also its place in the page.
            // For a, a, b, a the indices are 0, 0, 1, 0 and the page holds a, then b.
            auto [it, inserted] = ids.try_emplace(value, uint32_t(ids.size()));
            if (inserted) {
                uint32_t n = uint32_t(value.size());
                page.insert(page.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
                page.insert(page.end(), value.begin(), value.end());
                // The limit covers the 4-byte lengths too. On false the caller drops the
                // half-built page, of which nothing has been sent, and stores the values plainly.
                if (int64_t(page.size()) > opt_.dictionary_limit_bytes) return false;
            }
            last = value;
            last_id = it->second;
            have_last = true;
        }
        dict_index_[size_t(vi - dict_base_)] = last_id;
    }
    dict_count_ = uint32_t(ids.size());
    return true;
}

// The same dictionary, in the same order of first use, for a column given
// by index: a value is looked up by its text only the first time its index
// comes, and otherwise told by its index.
bool ChunkWriter::build_dictionary_by_index(const Shredded& s, std::vector<uint8_t>& page) {
    constexpr uint32_t kUnseen = UINT32_MAX;
    // One slot per string of the child array. Different indices may name equal strings: with
    // strings x, y, x, index 2 gets the id of index 0 through by_text, so the page holds x only
    // once.
    std::vector<uint32_t> ids(size_t(strings_->length), kUnseen);
    std::unordered_map<std::string_view, uint32_t> by_text;
    // The dictionary id of string k (checked in range), its text looked up
    // the first time k comes; false once the dictionary outgrows its limit.
    auto id_of = [&](uint32_t k, uint32_t& id) {
        if (ids[k] == kUnseen) {
            std::string_view value = strings_->bytes(k);
            auto [it, inserted] = by_text.try_emplace(value, uint32_t(by_text.size()));
            ids[k] = it->second;
            if (inserted) {
                uint32_t n = uint32_t(value.size());
                page.insert(page.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
                page.insert(page.end(), value.begin(), value.end());
                if (int64_t(page.size()) > opt_.dictionary_limit_bytes) return false;
            }
        }
        id = ids[k];
        return true;
    };
    uint32_t last = kUnseen, last_id = 0;
    if (s.identity) {
        // Rows without nulls: the indices lie side by side, and one equal to
        // the one before was checked and looked up already.
        const size_t n = s.values();
        const uint8_t* keys = leaf_->values.data() + size_t(s.first) * sizeof(uint32_t);
        for (size_t v = 0; v < n; ++v) {
            uint32_t k;
            // The values buffer is addressed as bytes, so each key is copied out instead of being
            // read through a cast pointer.
            std::memcpy(&k, keys + v * sizeof(uint32_t), sizeof k);
            if (k != last) {
                if (!id_of(checked_string_index(k), last_id)) return false;
                last = k;
            }
            // With identity, dict_base_ equals s.first, so v is already the offset that write_page
            // will look up.
            dict_index_[v] = last_id;
        }
    } else {
        for (size_t v = 0; v < s.values(); ++v) {
            const int64_t vi = s.index(v);
            const uint32_t k = string_index(vi);
            if (k != last) {
                if (!id_of(k, last_id)) return false;
                last = k;
            }
            dict_index_[size_t(vi - dict_base_)] = last_id;
        }
    }
    // The number of distinct texts in use, which can be below the number of strings in the child
    // array: those no row refers to are left out.
    dict_count_ = uint32_t(by_text.size());
    return true;
}

ColumnChunk ChunkWriter::write(int64_t r0, int64_t r1, PageOut& out) {
    // The scratch still holds the previous chunk, so each part is reset. Clearing a vector keeps
    // its memory for reuse.
    Shredded& s = scratch_.shredded;
    s.def.clear();
    s.rep.clear();
    s.value_index.clear();
    s.entries = 0;
    s.identity = false;
    s.first = 0;
    if (!plan_.is_list && plan_.max_def == 0) {
        s.identity = true;
        s.first = r0;
        s.entries = r1 - r0;
    } else {
        // A flat column has one entry per row, so its room is known beforehand; how many entries
        // lists will give is not.
        if (!plan_.is_list) {
            s.def.reserve(size_t(r1 - r0));
            s.value_index.reserve(size_t(r1 - r0));
        }
        for (int64_t r = r0; r < r1; ++r) shred_row(r, s);
    }
    ColumnChunk cc;
    ColumnMetaData meta;
    meta.type = plan_.physical;
    meta.codec = opt_.codec;
    meta.num_values = s.entries;
    // Taken before the dictionary page, which belongs to the chunk.
    const int64_t chunk_start = out.offset();

    // Dictionary for strings whose distinct values stay small.
    use_dict_ = false;
    if (opt_.dictionary && plan_.physical == PhysicalType::ByteArray && s.values() > 0) {
        std::vector<uint8_t> dict_page;
        // The dictionary is built over the whole chunk before any page goes out, so the chunk uses
        // it for all its data pages or for none.
        if (build_dictionary(s, dict_page)) {
            use_dict_ = true;
            PageHeader h;
            h.type = PageType::DictionaryPage;
            h.dictionary_page = DictionaryPageHeader{int32_t(dict_count_), Encoding::Plain};
            // Read before emit_page, which moves the offset on. The dictionary has to precede the
            // data pages whose indices refer to it.
            meta.dictionary_page_offset = out.offset();
            emit_page(h, dict_page, out, meta);
        } else {
            dict_index_.clear();
        }
    }
    meta.data_page_offset = out.offset();

    // Pages cut at row starts once they reach the size target.
    const int w = plan_.physical == PhysicalType::ByteArray ? 0 : std::max(1, fixed_width(plan_.leaf_type));
    const size_t entries = size_t(s.entries);
    if (s.identity && (w != 0 || use_dict_)) {
        // One value of one size per row: the same cuts, counted at once.
        const int64_t per_row = (use_dict_ ? 2 : w) + 1;
        // Rounded up, to cut where the loop below would. For 8-byte values per_row is 9, so a
        // target of 100 bytes gives 108 / 9 = 12 rows: 11 rows make 99 bytes, and the twelfth
        // passes the target.
        const size_t rows_per_page = size_t(std::max<int64_t>(1, (opt_.page_bytes + per_row - 1) / per_row));
        for (size_t e0 = 0; e0 < entries; e0 += rows_per_page) {
            const size_t e1 = std::min(entries, e0 + rows_per_page);
            write_page(s, e0, e1, e0, e1, out, meta);
        }
        if (entries == 0) write_page(s, 0, 0, 0, 0, out, meta);
    } else {
        // e and v move over entries and values, while e0 and v0 mark where the open page began.
        // All four stand at row starts whenever a page is cut.
        size_t e0 = 0, v0 = 0, e = 0, v = 0;
        int64_t bytes = 0;
        while (e < entries) {
            // Advance over one row.
            size_t row_end = e + 1;
            // A row of a list column runs up to the next repetition level 0. Advancing by whole
            // rows keeps a list from being split between pages, so one very long list can carry a
            // page well past the target.
            if (plan_.max_rep) while (row_end < entries && s.rep[row_end] != 0) ++row_end;
            for (; e < row_end; ++e) {
                bool has_value = plan_.max_def == 0 || s.def[e] == uint32_t(plan_.max_def);
                if (has_value) {
                    // An estimate before encoding: 2 bytes for a dictionary index, the fixed
                    // width, or a string's length plus its 4-byte prefix. Each entry adds 1 more
                    // for its levels.
                    bytes += use_dict_ ? 2 : w ? w : int64_t(text(s.index(v)).size()) + 4;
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
        // Writes the rows left below the target. A chunk without entries still gets one empty
        // page.
        if (e > e0 || entries == 0) write_page(s, e0, e, v0, v, out, meta);
    }

    meta.encodings = {Encoding::Rle, use_dict_ ? Encoding::RleDictionary : Encoding::Plain};
    // Plain is listed as well because the dictionary page itself is stored in it.
    if (use_dict_) meta.encodings.push_back(Encoding::Plain);
    cc.file_offset = chunk_start;
    cc.meta = std::move(meta);
    return cc;
}

}  // namespace

struct ParquetWriter::State {
    std::vector<ColumnPlan> plans;
    ByteSink sink;
    WriterOptions options;
    FileMetaData meta;
    ChunkScratch scratch;
    std::uint64_t written = 0;
    bool closed = false;
    bool failed = false;

    Status put(const uint8_t* data, size_t size) {
        Status s = sink(std::string_view(reinterpret_cast<const char*>(data), size));
        // Stays set, so that nothing can be added after a gap in the output.
        if (!s) failed = true;
        written += size;
        return s;
    }
    // The leading magic is sent once, on the first write that has rows or at close, so opening a
    // writer sends nothing.
    Status start() {
        static constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
        return written == 0 ? put(kMagic, 4) : ok_status();
    }
    Status usable() const {
        // Tested before `closed`, so a close whose footer could not be written is reported later
        // as a failure and not as a closed file.
        if (failed) return Error::msg("An earlier write of this Parquet file failed");
        if (closed) return Error::msg("The Parquet file is already closed");
        return ok_status();
    }
};

// The special members are defined here because destroying a unique_ptr needs State to be a
// complete type. A moved-from writer holds no state and may only be destroyed or assigned to.
ParquetWriter::ParquetWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParquetWriter::ParquetWriter(ParquetWriter&&) noexcept = default;
ParquetWriter& ParquetWriter::operator=(ParquetWriter&&) noexcept = default;
ParquetWriter::~ParquetWriter() = default;

Result<ParquetWriter> ParquetWriter::open(std::vector<Field> schema, ByteSink sink, WriterOptions options) {
    try {
        auto state = std::make_unique<State>();
        state->plans.reserve(schema.size());
        // Building a plan throws for a field the writer cannot encode, so an unsupported schema is
        // refused at opening, before the sink is used.
        for (const Field& f : schema) state->plans.emplace_back(f);
        state->sink = std::move(sink);
        state->options = std::move(options);
        FileMetaData& meta = state->meta;
        meta.version = 2;
        // Read from the stored options, since the parameter has just been moved from.
        meta.created_by = state->options.created_by;
        SchemaElement root;
        root.name = "schema";
        root.num_children = int32_t(state->plans.size());
        meta.schema.push_back(root);
        for (const ColumnPlan& p : state->plans) p.append_schema(meta.schema);
        return ParquetWriter(std::move(state));
    } catch (const ParquetError& e) {
        return Error::msg(e.what());
    }
}

Status ParquetWriter::write(const RecordBatch& batch) {
    State& st = *state_;
    if (Status s = st.usable(); !s) return s;
    // Compared again in the handler below, to tell a batch refused up front from one that broke
    // off halfway.
    const std::uint64_t before = st.written;
    try {
        if (batch.schema.size() != batch.columns.size()) fail("Batch schema and columns differ in number");
        for (const Array& a : batch.columns)
            if (a.length != batch.num_rows) fail("Batch columns differ in length");
        if (batch.schema.size() != st.plans.size()) fail("Batch schema differs from the file's");
        for (size_t i = 0; i < st.plans.size(); ++i)
            if (batch.schema[i].name != st.plans[i].field.name || batch.schema[i].type.id != st.plans[i].field.type.id)
                fail("Batch schema differs from the file's");
        // All chunk writers are made before the first byte goes out, because their constructors
        // can still refuse the batch. They share st.scratch, so one must finish its chunk before
        // the next starts.
        std::vector<ChunkWriter> writers;
        writers.reserve(batch.columns.size());
        for (size_t i = 0; i < batch.columns.size(); ++i)
            writers.emplace_back(st.plans[i], batch.columns[i], st.options, st.scratch);

        if (batch.num_rows > 0)
            if (Status s = st.start(); !s) return s;
        // At least 1, or a setting of 0 would keep r0 from moving on and the loop would not end.
        // With 250 rows and a step of 100 the groups hold 100, 100 and 50 rows.
        const int64_t step = std::max<int64_t>(1, st.options.row_group_rows);
        for (int64_t r0 = 0; r0 < batch.num_rows; r0 += step) {
            int64_t r1 = std::min(batch.num_rows, r0 + step);
            RowGroup rg;
            rg.num_rows = r1 - r0;
            for (auto& w : writers) {
                PageOut out{st.sink, st.written};
                rg.columns.push_back(w.write(r0, r1, out));
                rg.total_byte_size += rg.columns.back().meta.total_uncompressed_size;
                if (!out.status) {
                    st.failed = true;
                    return out.status;
                }
            }
            // Recorded only when all its chunks are out, so the metadata never lists a row group
            // that was cut short.
            st.meta.row_groups.push_back(std::move(rg));
            st.meta.num_rows += r1 - r0;
        }
        return ok_status();
    } catch (const ParquetError& e) {
        // A batch refused before any of it went out leaves the file whole.
        if (st.written != before) st.failed = true;
        return Error::msg(e.what());
    }
}

Status ParquetWriter::close() {
    State& st = *state_;
    if (Status s = st.usable(); !s) return s;
    // A file that was given no rows has no leading magic yet, and it must come before the footer.
    if (Status s = st.start(); !s) return s;
    std::vector<uint8_t> tail = serialize_file_metadata(st.meta);
    // The footer's length and a second magic end the file. A reader starts from these last 8 bytes
    // and steps back by the length to find the metadata.
    uint32_t n = uint32_t(tail.size());
    tail.insert(tail.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    tail.insert(tail.end(), {'P', 'A', 'R', '1'});
    // Set before the last write, so a close that fails is not tried again and cannot send a second
    // footer.
    st.closed = true;
    st.scratch = ChunkScratch{};
    return st.put(tail.data(), tail.size());
}

// Includes the leading magic and, after closing, the footer.
std::uint64_t ParquetWriter::bytes_written() const { return state_->written; }
std::int64_t ParquetWriter::rows_written() const { return state_->meta.num_rows; }

Result<std::vector<uint8_t>> write_parquet(const RecordBatch& batch, const WriterOptions& options) {
    std::vector<uint8_t> out;
    // Holds a reference to `out`, which is sound because the writer that owns the sink does not
    // leave this function.
    ByteSink into_memory = [&out](std::string_view bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return ok_status();
    };
    auto writer = ParquetWriter::open(batch.schema, std::move(into_memory), options);
    if (!writer) return std::move(writer).take_error();
    // On an error, here or in close, the bytes gathered so far are dropped with `out`, and the
    // caller gets only the error.
    if (Status s = writer->write(batch); !s) return std::move(s).take_error();
    if (Status s = writer->close(); !s) return std::move(s).take_error();
    return out;
}

}  // namespace velmora::formats
