/*
 * Converts Parquet footers and page headers between Thrift compact bytes and structs. Reading runs
 * on one field loop: a reader hands it a callback that consumes the field ids it knows and returns
 * false for others, which the loop skips. Nested readers share a single ThriftReader and so a
 * single position, which means a callback must consume a whole value or none of it. In a footer
 * the schema has to precede the row groups, because its leaf count is what each chunk list is
 * checked against. Writing goes through the same ids in ascending order and rebuilds each chunk's
 * column path from the schema, since reading does not keep it.
 */
#include "formats/parquet_metadata.hpp"

#include <algorithm>
#include <string>

#include "formats/parquet_error.hpp"
#include "formats/thrift_compact.hpp"

namespace velmora::formats {

namespace {

// Iterates the fields of a struct, calling `on(type, id)` for each; the
// callback returns false for a field it did not consume, which is skipped.
template <class F>
void read_struct(ThriftReader& r, F&& on) {
    // The compact protocol stores a field id as a step from the previous id in the same struct, so
    // a nested struct needs its own begin and end around its loop.
    r.begin_struct();
    int type;
    int16_t id;
    while (r.next_field(type, id)) {
        // A callback that returns false must not have read any of the value: skip starts from the
        // current position and would otherwise take the middle of the value for its beginning.
        if (!on(type, id)) r.skip(type);
    }
    r.end_struct();
}

// A list's length from its header, once its elements are known to be of
// the expected type.
uint32_t list_length(ThriftReader& r, int expect) {
    int et;
    uint32_t n;
    r.read_list_header(et, n);
    if (et != expect) {
        for (uint32_t i = 0; i < n; ++i) r.skip(et);
        fail("Parquet metadata list has an unexpected element type");
    }
    return n;
}

template <class F>
void read_list(ThriftReader& r, int expect, F&& on_elem) {
    // Elements carry no headers of their own, so `on_elem` has to consume exactly one element per
    // call; reading more or less shifts whatever follows the list.
    const uint32_t n = list_length(r, expect);
    for (uint32_t i = 0; i < n; ++i) on_elem();
}

// Room for a list of `n` items each at least `least` bytes long: never more
// than the bytes left could hold, so a count the footer cannot back costs
// nothing before it is refused.
template <class T>
void reserve_within(std::vector<T>& v, const ThriftReader& r, uint32_t n, size_t least) {
    // A header claiming a billion column chunks with 210 bytes left reserves 210 / 21 = 10 of
    // them; reading then fails once the input runs out. The current size is added because a
    // repeated field appends to what is already there. `least` must not be zero.
    v.reserve(v.size() + std::min<size_t>(n, r.remaining() / least));
}

// The fields Parquet requires of an item, by id, as a struct ends.
struct RequiredField {
    int16_t id;
    const char* name;
};

// A bit set of the field ids met in one struct, used after the struct ends to tell a missing field
// from one that holds its default value.
class SeenFields {
public:
    void saw(int16_t id) {
        // The id comes from the input and may be negative or large, and shifting a 32-bit value by
        // 32 or more is undefined, so such ids are dropped. Id 4 sets bit 4, the value 16. A field
        // that is to be required therefore needs an id below 32.
        if (id >= 0 && id < 32) bits_ |= 1u << id;
    }
    // Has no range check of its own: `id` must be 0 to 31. The lists passed to require() use ids 1
    // to 9.
    bool has(int16_t id) const { return (bits_ >> id) & 1u; }
    // Throws at the first absent field in list order; `item` and the field's name form the
    // message, as in "Parquet schema element has no name".
    void require(std::initializer_list<RequiredField> fields, const char* item) const {
        for (const RequiredField& f : fields)
            if (!has(f.id)) fail(std::string("Parquet ") + item + " has no " + f.name);
    }

private:
    uint32_t bits_ = 0;
};

// As read_struct, noting the fields consumed.
template <class F>
SeenFields read_fields(ThriftReader& r, F&& on) {
    SeenFields seen;
    read_struct(r, [&](int type, int16_t id) {
        // A known id with the wrong type, which the callback declined, is not noted. Required
        // fields of that kind are later reported as missing instead of silently keeping a default.
        if (!on(type, id)) return false;
        seen.saw(id);
        return true;
    });
    return seen;
}

// The smallest encodings of the items a footer lists: a schema element of
// an empty name, a row group of no chunks, a chunk whose every required
// field is a one-byte number or an empty list.
constexpr size_t kLeastSchemaElement = 3, kLeastRowGroup = 7, kLeastColumnChunk = 21;

// Accepts the wider and narrower integer types too, since the compact protocol writes 16, 32 and
// 64-bit integers alike as zigzag varints. What matters is that the value fits.
int32_t read_i32_field(ThriftReader& r, int type) {
    if (type != ttype::I32 && type != ttype::I16 && type != ttype::I64 && type != ttype::Byte)
        fail("Parquet metadata field has an unexpected type");
    // A byte is stored raw, not as a varint, so it needs its own read.
    if (type == ttype::Byte) return r.read_byte();
    int64_t v = r.read_varint_zigzag();
    // Checked before narrowing: 2147483648 would otherwise turn into a negative size or count.
    if (v < INT32_MIN || v > INT32_MAX) fail("Parquet metadata integer out of range");
    return int32_t(v);
}

// Takes the varint integer types and needs no range check, the result being as wide as the varint
// read. A byte field is refused here, unlike in read_i32_field.
int64_t read_i64_field(ThriftReader& r, int type) {
    if (type != ttype::I32 && type != ttype::I64 && type != ttype::I16)
        fail("Parquet metadata field has an unexpected type");
    return r.read_varint_zigzag();
}

bool read_bool_field(ThriftReader& r, int type) {
    // In a struct, the compact protocol puts a boolean's value in the field's type code, so the
    // type has to be handed on for the value to be known.
    if (type == ttype::True || type == ttype::False) return r.read_bool(type);
    fail("Parquet metadata field has an unexpected type");
}

// The result is a view and owns no bytes: whoever keeps it must keep the bytes behind it alive or
// copy them.
std::string_view read_binary_field(ThriftReader& r, int type) {
    if (type != ttype::Binary) fail("Parquet metadata field has an unexpected type");
    return r.read_binary();
}

PhysicalType to_physical(int32_t v) {
    // Checked ahead of the cast, so code that switches on the type meets no number outside 0 to 7.
    if (v < 0 || v > 7) fail("Parquet column has an unknown physical type " + std::to_string(v));
    return PhysicalType(v);
}

Encoding to_encoding(int32_t v) {
    // Unknown encodings are kept as numbers; the page decoder names them.
    return Encoding(v);
}

// The unit is a Thrift union: which field is set is the answer, and the struct inside it is
// skipped. A union with field 2 set gives 2; one with no struct field gives 0.
int32_t read_time_unit(ThriftReader& r) {
    int32_t unit = 0;
    read_struct(r, [&](int type, int16_t id) {
        if (type != ttype::Struct) return false;
        unit = id;
        r.skip(type);
        return true;
    });
    return unit;
}

// Also a union, so the id of the field that is set selects the kind. Details are read just for
// times, timestamps and integers.
LogicalType read_logical_type(ThriftReader& r) {
    LogicalType lt;
    read_struct(r, [&](int type, int16_t id) {
        if (type != ttype::Struct) return false;
        switch (id) {
            case 1: case 2: case 3: case 4: case 6: case 11: case 12: case 13: case 14: case 15:
                // Relies on these Kind enumerators having the same numbers as the Thrift field
                // ids. write_schema_element uses the numbers the other way round, so renumbering
                // Kind would break both directions.
                lt.kind = LogicalType::Kind(id);
                r.skip(type);
                return true;
            case 5:
                // The parameters inside the annotation are skipped; the scale and precision that
                // are kept come from fields 7 and 8 of the schema element itself.
                lt.kind = LogicalType::Decimal;
                r.skip(type);
                return true;
            case 7:
            // Both kinds have their unit in field 2, so one callback serves them; their other
            // fields are skipped.
            case 8:
                lt.kind = id == 7 ? LogicalType::Time : LogicalType::Timestamp;
                read_struct(r, [&](int t, int16_t fid) {
                    if (fid == 2 && t == ttype::Struct) {
                        lt.time_unit = read_time_unit(r);
                        return true;
                    }
                    return false;
                });
                return true;
            case 10:
                lt.kind = LogicalType::Integer;
                read_struct(r, [&](int t, int16_t fid) {
                    if (fid == 1) { lt.bit_width = int8_t(read_i32_field(r, t)); return true; }
                    if (fid == 2) { lt.is_signed = read_bool_field(r, t); return true; }
                    return false;
                });
                return true;
            default:
                // An unknown annotation is recorded as Other and skipped rather than refused, so a
                // column with one can still have its physical type read.
                lt.kind = LogicalType::Other;
                r.skip(type);
                return true;
        }
    });
    return lt;
}

// Reads one node of the flattened schema tree. The name is the one required field; an absent type
// is legitimate and is how a group differs from a leaf.
SchemaElement read_schema_element(ThriftReader& r) {
    SchemaElement e;
    const SeenFields seen = read_fields(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: e.type = to_physical(read_i32_field(r, type)); return true;
            case 2: e.type_length = read_i32_field(r, type); return true;
            case 3: {
                int32_t v = read_i32_field(r, type);
                if (v < 0 || v > 2) fail("Parquet schema has an unknown repetition type");
                e.repetition = Repetition(v);
                // Kept apart from the value because repetition 0 is valid: without the flag, an
                // element that gave none could not be told from one that gave 0, and the writer
                // would add the field.
                e.has_repetition = true;
                return true;
            }
            case 4: e.name = read_binary_field(r, type); return true;
            case 5: e.num_children = read_i32_field(r, type); return true;
            case 6: e.converted_type = read_i32_field(r, type); return true;
            case 7: e.scale = read_i32_field(r, type); return true;
            case 8: e.precision = read_i32_field(r, type); return true;
            case 10:
                // Declining before anything is read lets the field loop skip the value whatever
                // its type is.
                if (type != ttype::Struct) return false;
                e.logical = read_logical_type(r);
                return true;
            default: return false;
        }
    });
    seen.require({{4, "name"}}, "schema element");
    return e;
}

ColumnMetaData read_column_meta(ThriftReader& r) {
    ColumnMetaData m;
    const SeenFields seen = read_fields(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: m.type = to_physical(read_i32_field(r, type)); return true;
            case 2:
                // A field 2 of another type is skipped and stays unseen, so the check at the end
                // reports the encodings as missing.
                if (type != ttype::List) return false;
                read_list(r, ttype::I32, [&] { m.encodings.push_back(to_encoding(r.read_i32())); });
                return true;
            case 3:
                if (type != ttype::List) return false;
                // The schema leaf's path, which the chunk's position names.
                read_list(r, ttype::Binary, [&] { r.read_binary(); });
                return true;
            case 4: m.codec = Codec(read_i32_field(r, type)); return true;
            case 5: m.num_values = read_i64_field(r, type); return true;
            case 6: m.total_uncompressed_size = read_i64_field(r, type); return true;
            case 7: m.total_compressed_size = read_i64_field(r, type); return true;
            case 9: m.data_page_offset = read_i64_field(r, type); return true;
            case 11: m.dictionary_page_offset = read_i64_field(r, type); return true;
            case 12:
                if (type != ttype::Struct) return false;
                // Of the column statistics, field 3 alone is kept. A negative count is consumed
                // but not stored, leaving `null_count` as it was before.
                read_struct(r, [&](int t, int16_t fid) {
                    if (fid != 3) return false;
                    std::int64_t n = read_i64_field(r, t);
                    if (n >= 0) m.null_count = n;
                    return true;
                });
                return true;
            default: return false;
        }
    });
    // The dictionary page offset and the statistics are left out of this list because a chunk may
    // lack them.
    seen.require({{1, "type"}, {2, "encodings"}, {3, "path_in_schema"}, {4, "codec"}, {5, "num_values"},
                  {6, "total_uncompressed_size"}, {7, "total_compressed_size"}, {9, "data_page_offset"}},
                 "column metadata");
    return m;
}

ColumnChunk read_column_chunk(ThriftReader& r) {
    ColumnChunk c;
    bool encrypted = false;
    const SeenFields seen = read_fields(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: c.file_path = read_binary_field(r, type); return true;
            case 2: c.file_offset = read_i64_field(r, type); return true;
            case 3:
                if (type != ttype::Struct) return false;
                c.meta = read_column_meta(r);
                return true;
            // Noted here and skipped; the failure comes after the loop but before the required
            // fields are checked. A chunk with no plain metadata is thus reported as encrypted,
            // not as lacking meta_data.
            case 8:
            case 9:
                encrypted = true;
                return false;
            default: return false;
        }
    });
    // An encrypted chunk keeps its metadata in a field of its own.
    if (encrypted) fail("Encrypted Parquet columns are not supported");
    seen.require({{2, "file_offset"}, {3, "meta_data"}}, "column chunk");
    return c;
}

// A row group lists one chunk per schema leaf; a list of any other length is
// refused at its header, before any chunk is kept.
RowGroup read_row_group(ThriftReader& r, size_t leaves) {
    RowGroup g;
    const SeenFields seen = read_fields(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: {
                if (type != ttype::List) return false;
                const uint32_t n = list_length(r, ttype::Struct);
                // Counting the chunks already held covers a repeated field: with 3 leaves, a first
                // list of 3 passes and a second list of 3 makes 6 and is refused. Equal lengths
                // are also what let a chunk's position stand for its leaf.
                if (g.columns.size() + n != leaves) fail("Parquet row group does not match the schema");
                reserve_within(g.columns, r, n, kLeastColumnChunk);
                for (uint32_t i = 0; i < n; ++i) g.columns.push_back(read_column_chunk(r));
                return true;
            }
            case 2: g.total_byte_size = read_i64_field(r, type); return true;
            case 3: g.num_rows = read_i64_field(r, type); return true;
            default: return false;
        }
    });
    // Needed for a row group whose chunk list is absent altogether, since the length check above
    // runs only when the field is met.
    seen.require({{1, "columns"}, {2, "total_byte_size"}, {3, "num_rows"}}, "row group");
    return g;
}

// The leaf columns of a schema, as its tree is read: the elements under the
// root with a type and no children.
size_t schema_leaves(const std::vector<SchemaElement>& schema) {
    size_t n = 0;
    // Starts at 1 to pass over the root. A root holding a group of two typed columns and one more
    // typed column gives 3: the group has no type and adds nothing. An empty schema gives 0.
    for (size_t i = 1; i < schema.size(); ++i) n += schema[i].type && schema[i].num_children == 0;
    return n;
}

// Each leaf's path, in schema order, for writing it into every chunk.
std::vector<std::vector<std::string_view>> leaf_paths(const std::vector<SchemaElement>& schema) {
    // The schema is a depth-first list, so the open groups form a stack. For root, a (2 children),
    // x, y, z the result is a.x, a.y and z. The paths are views of the names, whose bytes must
    // outlive the result.
    std::vector<std::vector<std::string_view>> out;
    std::vector<std::string_view> path;
    std::vector<int32_t> left;  // children still to come at each open group
    for (size_t i = 1; i < schema.size(); ++i) {
        const SchemaElement& e = schema[i];
        path.push_back(e.name);
        // The group's name stays on `path` while its children are visited; its counter says when
        // to remove it.
        if (e.num_children > 0) {
            left.push_back(e.num_children);
            continue;
        }
        out.push_back(path);
        path.pop_back();
        // A finished leaf uses up one child of the innermost group. If that was the last, the
        // group closes and itself counts as a finished child of its parent, so one leaf may close
        // several levels. Top-level elements have no counter, as the root was passed over.
        while (!left.empty() && --left.back() == 0) {
            left.pop_back();
            path.pop_back();
        }
    }
    return out;
}

}  // namespace

// Parses a whole footer and throws ParquetError on malformed structure. The order of the schema
// and the row groups is enforced from both sides by the two flags.
FileMetaData parse_file_metadata(const uint8_t* data, size_t size) {
    ThriftReader r(data, size);
    FileMetaData f;
    bool have_schema = false, have_row_groups = false;
    read_struct(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: f.version = read_i32_field(r, type); return true;
            case 2: {
                if (type != ttype::List) return false;
                // Writers write fields in id order: chunks are checked
                // against the schema as they are read.
                if (have_row_groups) fail("Parquet footer lists its row groups before its schema");
                have_schema = true;
                const uint32_t n = list_length(r, ttype::Struct);
                // An element with an empty name takes a field header, a zero length and the
                // struct's stop byte, 3 bytes in all, so 300 bytes left reserve room for at most
                // 100 elements.
                reserve_within(f.schema, r, n, kLeastSchemaElement);
                for (uint32_t i = 0; i < n; ++i) f.schema.push_back(read_schema_element(r));
                return true;
            }
            case 3: f.num_rows = read_i64_field(r, type); return true;
            case 4: {
                if (type != ttype::List) return false;
                if (!have_schema) fail("Parquet footer lists its row groups before its schema");
                have_row_groups = true;
                // Counted once per list, before any group is read; the schema can no longer
                // change, since a schema list after this point is refused.
                const size_t leaves = schema_leaves(f.schema);
                const uint32_t n = list_length(r, ttype::Struct);
                reserve_within(f.row_groups, r, n, kLeastRowGroup);
                for (uint32_t i = 0; i < n; ++i) f.row_groups.push_back(read_row_group(r, leaves));
                return true;
            }
            case 5:
                if (type != ttype::List) return false;
                read_list(r, ttype::Struct, [&] {
                    KeyValue kv;
                    const SeenFields seen = read_fields(r, [&](int t, int16_t fid) {
                        if (fid == 1) { kv.key = read_binary_field(r, t); return true; }
                        if (fid == 2) { kv.value = read_binary_field(r, t); return true; }
                        return false;
                    });
                    seen.require({{1, "key"}}, "key-value pair");
                    // Pairs with other keys are still read and checked for a key, which keeps the
                    // position right, but are then dropped. A footer parsed and written again does
                    // not carry them.
                    if (kv.key == "ARROW:schema") f.key_value_metadata.push_back(kv);
                });
                return true;
            case 6: f.created_by = read_binary_field(r, type); return true;
            // Sets the flag and lets the value be skipped. Parsing goes on without an error, so
            // the flag is how a caller learns of the field.
            case 8: f.encrypted = true; return false;
            default: return false;
        }
    });
    return f;
}

// `size` may reach beyond the header, as its length is not known until it has been parsed.
// `header_size` is set on success alone.
PageHeader parse_page_header(const uint8_t* data, size_t size, size_t& header_size) {
    ThriftReader r(data, size);
    PageHeader h;
    bool have_type = false;
    read_struct(r, [&](int type, int16_t id) {
        switch (id) {
            case 1: h.type = PageType(read_i32_field(r, type)); have_type = true; return true;
            case 2: h.uncompressed_page_size = read_i32_field(r, type); return true;
            case 3: h.compressed_page_size = read_i32_field(r, type); return true;
            case 5: {
                if (type != ttype::Struct) return false;
                // Filled as a local and stored afterwards, so the page header's optional part is
                // set just when field 5 was present. The dictionary and V2 parts work the same
                // way.
                DataPageHeader d;
                read_struct(r, [&](int t, int16_t fid) {
                    switch (fid) {
                        case 1: d.num_values = read_i32_field(r, t); return true;
                        case 2: d.encoding = to_encoding(read_i32_field(r, t)); return true;
                        case 3: d.definition_level_encoding = to_encoding(read_i32_field(r, t)); return true;
                        case 4: d.repetition_level_encoding = to_encoding(read_i32_field(r, t)); return true;
                        default: return false;
                    }
                });
                h.data_page = d;
                return true;
            }
            case 7: {
                if (type != ttype::Struct) return false;
                DictionaryPageHeader d;
                read_struct(r, [&](int t, int16_t fid) {
                    switch (fid) {
                        case 1: d.num_values = read_i32_field(r, t); return true;
                        case 2: d.encoding = to_encoding(read_i32_field(r, t)); return true;
                        default: return false;
                    }
                });
                h.dictionary_page = d;
                return true;
            }
            case 8: {
                if (type != ttype::Struct) return false;
                DataPageHeaderV2 d;
                read_struct(r, [&](int t, int16_t fid) {
                    switch (fid) {
                        case 1: d.num_values = read_i32_field(r, t); return true;
                        case 2: d.num_nulls = read_i32_field(r, t); return true;
                        case 3: d.num_rows = read_i32_field(r, t); return true;
                        case 4: d.encoding = to_encoding(read_i32_field(r, t)); return true;
                        case 5: d.definition_levels_byte_length = read_i32_field(r, t); return true;
                        case 6: d.repetition_levels_byte_length = read_i32_field(r, t); return true;
                        case 7: d.is_compressed = read_bool_field(r, t); return true;
                        default: return false;
                    }
                });
                h.data_page_v2 = d;
                return true;
            }
            default: return false;
        }
    });
    if (!have_type) fail("Parquet page header has no page type");
    // These are signed in Thrift but serve as byte counts; a negative one converted to an unsigned
    // size would become enormous.
    if (h.compressed_page_size < 0 || h.uncompressed_page_size < 0)
        fail("Parquet page header has a negative size");
    // The struct has been read through its stop byte, so this is the offset at which the page's
    // own bytes begin: a header of 17 bytes gives 17.
    header_size = r.position();
    return h;
}

namespace {

// Writes the fields in ascending id order, which keeps the steps between ids positive and small.
void write_schema_element(ThriftWriter& w, const SchemaElement& e) {
    w.begin_struct();
    if (e.type) w.field_i32(1, int32_t(*e.type));
    // The length means something for fixed-length byte arrays alone; for other types it is left
    // out.
    if (e.type && *e.type == PhysicalType::FixedLenByteArray) w.field_i32(2, e.type_length);
    if (e.has_repetition) w.field_i32(3, int32_t(e.repetition));
    w.field_binary(4, e.name);
    // A leaf has a type and a group has a child count, so exactly one of the two fields is
    // written. On reading, that is what separates leaves from groups.
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    if (e.logical.kind != LogicalType::None) {
        w.field_struct(10);
        switch (e.logical.kind) {
            case LogicalType::Integer:
                // The two tens are unrelated: the outer one is the logical type's field in the
                // schema element, this one is the integer member of the union.
                w.field_struct(10);
                // The bit width is a Thrift byte, whose value is raw, so the header is written
                // first and the byte is appended directly after it.
                w.field_header(ttype::Byte, 1);
                w.bytes().push_back(uint8_t(e.logical.bit_width));
                w.field_bool(2, e.logical.is_signed);
                w.end_struct();
                break;
            default:
                // The kind's number serves as the union's field id, the reverse of the cast in
                // read_logical_type.
                w.field_struct(int16_t(e.logical.kind));
                w.end_struct();
                break;
        }
        w.end_struct();
    }
    w.end_struct();
}

}  // namespace

// Writes the footer with the schema ahead of the row groups, the order parse_file_metadata insists
// on. Chunks must be in schema leaf order, since their paths are assigned by position.
std::vector<uint8_t> serialize_file_metadata(const FileMetaData& f) {
    ThriftWriter w;
    w.begin_struct();
    w.field_i32(1, f.version);
    w.field_list_header(2, ttype::Struct, uint32_t(f.schema.size()));
    for (const auto& e : f.schema) write_schema_element(w, e);
    w.field_i64(3, f.num_rows);
    // Worked out once for all row groups. The views depend on the names in `f`, which outlives
    // this call.
    const auto paths = leaf_paths(f.schema);
    w.field_list_header(4, ttype::Struct, uint32_t(f.row_groups.size()));
    for (const auto& g : f.row_groups) {
        // Restarts for each row group, because each lists its chunks from the first leaf on.
        size_t leaf = 0;
        w.begin_struct();
        w.field_list_header(1, ttype::Struct, uint32_t(g.columns.size()));
        for (const auto& c : g.columns) {
            w.begin_struct();
            if (!c.file_path.empty()) w.field_binary(1, c.file_path);
            w.field_i64(2, c.file_offset);
            const ColumnMetaData& m = c.meta;
            w.field_struct(3);
            w.field_i32(1, int32_t(m.type));
            w.field_list_header(2, ttype::I32, uint32_t(m.encodings.size()));
            // List elements have no field headers, so the bare zigzag values follow the list
            // header, as many as it announced.
            for (Encoding e : m.encodings) w.zigzag(int32_t(e));
            // at() throws std::out_of_range when a row group has more chunks than the schema has
            // leaves, instead of reading past the paths.
            const auto& path = paths.at(leaf++);
            w.field_list_header(3, ttype::Binary, uint32_t(path.size()));
            for (std::string_view p : path) w.binary(p);
            w.field_i32(4, int32_t(m.codec));
            w.field_i64(5, m.num_values);
            w.field_i64(6, m.total_uncompressed_size);
            w.field_i64(7, m.total_compressed_size);
            w.field_i64(9, m.data_page_offset);
            // Left out when there is no dictionary page, so a reader does not take a default
            // offset for a real one.
            if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
            w.end_struct();
            w.end_struct();
        }
        w.field_i64(2, g.total_byte_size);
        w.field_i64(3, g.num_rows);
        w.end_struct();
    }
    if (!f.key_value_metadata.empty()) {
        w.field_list_header(5, ttype::Struct, uint32_t(f.key_value_metadata.size()));
        for (const auto& kv : f.key_value_metadata) {
            w.begin_struct();
            w.field_binary(1, kv.key);
            // An absent value and an empty one are different: the first writes no field, the
            // second a field of length zero.
            if (kv.value) w.field_binary(2, *kv.value);
            w.end_struct();
        }
    }
    if (!f.created_by.empty()) w.field_binary(6, f.created_by);
    w.end_struct();
    // bytes() is not a local variable, so a plain return would copy the buffer; the move hands it
    // over, which is fine as the writer ends here.
    return std::move(w.bytes());
}

// The page sizes are part of the header, so the page must be encoded and compressed before this is
// called. The caller sets the optional part that fits the page type; nothing here checks that they
// agree.
std::vector<uint8_t> serialize_page_header(const PageHeader& h) {
    ThriftWriter w;
    w.begin_struct();
    w.field_i32(1, int32_t(h.type));
    w.field_i32(2, h.uncompressed_page_size);
    w.field_i32(3, h.compressed_page_size);
    if (h.data_page) {
        w.field_struct(5);
        w.field_i32(1, h.data_page->num_values);
        w.field_i32(2, int32_t(h.data_page->encoding));
        w.field_i32(3, int32_t(h.data_page->definition_level_encoding));
        w.field_i32(4, int32_t(h.data_page->repetition_level_encoding));
        w.end_struct();
    }
    if (h.dictionary_page) {
        w.field_struct(7);
        w.field_i32(1, h.dictionary_page->num_values);
        w.field_i32(2, int32_t(h.dictionary_page->encoding));
        w.end_struct();
    }
    if (h.data_page_v2) {
        const auto& d = *h.data_page_v2;
        w.field_struct(8);
        w.field_i32(1, d.num_values);
        w.field_i32(2, d.num_nulls);
        w.field_i32(3, d.num_rows);
        w.field_i32(4, int32_t(d.encoding));
        w.field_i32(5, d.definition_levels_byte_length);
        w.field_i32(6, d.repetition_levels_byte_length);
        // A boolean field takes no value byte: true or false is carried by the type code in its
        // header.
        w.field_bool(7, d.is_compressed);
        w.end_struct();
    }
    w.end_struct();
    return std::move(w.bytes());
}

}  // namespace velmora::formats
