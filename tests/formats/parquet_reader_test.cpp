// Reader cases DuckDB does not write: hand-built pages for the remaining
// encodings, the stored Arrow schema, and malformed files.

#include <cstring>
#include <fstream>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "formats/parquet_codec.hpp"
#include "formats/arrow_ipc_schema.hpp"
#include "formats/parquet_encoding.hpp"
#include "formats/parquet_error.hpp"
#include "formats/parquet_reader.hpp"
#include "formats/parquet_schema.hpp"
#include "formats/parquet_test_support.hpp"
#include "formats/parquet_writer.hpp"
#include "formats/thrift_compact.hpp"
#include "support/test_dir.hpp"
#include "support/file_source.hpp"

namespace velmora::formats {
namespace {

using namespace testing;

// Removes a test's own folder when the test ends, whether it passed or not.
struct RemovedAtEnd {
    std::filesystem::path dir;
    ~RemovedAtEnd() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Shifts give the low byte first whatever the host's byte order: 258 becomes 2, 1, 0, 0.
std::vector<uint8_t> u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// RLE-encoded levels with their 4-byte length prefix (data page v1 layout).
std::vector<uint8_t> rle_levels(const std::vector<uint32_t>& levels, int bit_width) {
    // The bit width must fit the column's highest level: 1 for levels 0 and 1, 2 once a level of 2
    // can occur. The prefix written below counts the bytes of the encoded runs, not the levels.
    RleEncoder enc(bit_width);
    for (uint32_t v : levels) enc.put(v);
    auto bytes = enc.finish();
    auto out = u32le(uint32_t(bytes.size()));
    append(out, bytes);
    return out;
}

// Wraps a finished body as a v1 data page. `num_values` counts level entries, nulls included, so
// it can exceed the values stored in the body. Both sizes are set to the body's length, which is
// right for uncompressed pages; a caller that passes compressed bytes must set the uncompressed
// size itself afterwards.
HandPage data_page(int32_t num_values, Encoding enc, std::vector<uint8_t> body,
                   Encoding def_enc = Encoding::Rle) {
    HandPage p;
    p.header.type = PageType::DataPage;
    p.header.uncompressed_page_size = int32_t(body.size());
    p.header.compressed_page_size = int32_t(body.size());
    DataPageHeader d;
    d.num_values = num_values;
    d.encoding = enc;
    d.definition_level_encoding = def_enc;
    p.header.data_page = d;
    p.body = std::move(body);
    return p;
}

// A column of one data page; its name is the reader's, as its path is the
// schema leaf's.
HandColumn single_page(std::string_view /*name*/, PhysicalType type, int32_t values, Encoding enc, std::vector<uint8_t> body,
                       Encoding def_enc = Encoding::Rle) {
    HandColumn c;
    c.type = type;
    // With a single page, the chunk and the page hold the same number of values. A column of
    // several pages has to give the chunk their sum.
    c.num_values = values;
    c.pages.push_back(data_page(values, enc, std::move(body), def_enc));
    return c;
}

// PLAIN byte arrays: each value is its 4-byte length followed by its bytes, so {"x", "y"} takes 10
// bytes. The same layout serves data pages and the dictionary page.
std::vector<uint8_t> plain_strings(const std::vector<std::string>& v) {
    std::vector<uint8_t> out;
    for (const auto& s : v) {
        append(out, u32le(uint32_t(s.size())));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// A source that can only be read from, as a pipe would be: the reader copies
// each page out of it instead of decoding the bytes in place.
class ReadOnlySource final : public ByteSource {
public:
    // Only size and read_at are passed on to the memory source. Whatever else ByteSource offers
    // keeps its base behaviour, so overriding more here would take the copying path out of the
    // tests that use this class.
    explicit ReadOnlySource(std::vector<uint8_t> bytes) : inner_(memory_source(std::move(bytes))) {}
    uint64_t size() const override { return inner_->size(); }
    void read_at(uint64_t offset, size_t n, uint8_t* out) const override { inner_->read_at(offset, n, out); }

private:
    std::shared_ptr<ByteSource> inner_;
};

RecordBatch read_one(const std::vector<uint8_t>& file) {
    auto batches = read_parquet_batches(memory_source(file));
    // EXPECT is used because ASSERT can't leave a function that returns a value. After a failure,
    // or when the file gives other than one batch, the caller gets an empty batch, so it must
    // check the row count before it touches a column.
    EXPECT_TRUE(batches.ok()) << batches.error().display();
    if (!batches.ok() || batches->size() != 1) return {};
    return std::move(batches->front());
}

std::vector<uint8_t> hand_built_encodings_file() {
    // Five columns of five rows, shared by the tests of encodings, malformed files and damaged
    // bytes. `schema` and `cols` must be filled in the same order, and the root's child count must
    // match. The malformed cases pick columns by index (0 is dba, 1 is f16, 2 is bp), so new
    // columns belong at the end.
    std::vector<SchemaElement> schema = {root(5)};
    std::vector<HandColumn> cols;

    // DELTA_BYTE_ARRAY strings with a null: prefixes shared with the
    // previous value.
    SchemaElement s = leaf("dba", PhysicalType::ByteArray, Repetition::Optional);
    s.logical.kind = LogicalType::String;
    schema.push_back(s);
    {
        // Row 3 has definition level 0 and is null, so the streams that follow describe four
        // strings for five rows.
        std::vector<uint8_t> body = rle_levels({1, 1, 1, 0, 1}, 1);
        // First the lengths shared with the previous string, then the lengths of the suffixes,
        // then the suffixes joined together. Prefix 5 and suffix 5 turn "apple" into "applesauce";
        // prefix 4 and suffix 1 keep "appl" and add "y"; prefix 0 starts afresh with "banana". The
        // suffix lengths 5, 5, 1 and 6 add up to the 17 bytes of text.
        append(body, encode_delta_binary_packed({0, 5, 4, 0}));
        append(body, encode_delta_binary_packed({5, 5, 1, 6}));
        std::string suffixes = "applesauceybanana";
        body.insert(body.end(), suffixes.begin(), suffixes.end());
        cols.push_back(single_page("dba", PhysicalType::ByteArray, 5, Encoding::DeltaByteArray, body));
    }
    // Half floats in FIXED_LEN_BYTE_ARRAY(2).
    SchemaElement h = leaf("f16", PhysicalType::FixedLenByteArray, Repetition::Required);
    h.type_length = 2;
    h.logical.kind = LogicalType::Float16;
    schema.push_back(h);
    {
        std::vector<uint8_t> body;
        // One, minus two and a half, the smallest normal value, the largest finite value and the
        // smallest subnormal. The last one has a zero exponent field, so it needs a conversion
        // path of its own. Each is stored low byte first.
        for (uint16_t bits : {0x3c00, 0xc100, 0x0400, 0x7bff, 0x0001}) {
            body.push_back(uint8_t(bits));
            body.push_back(uint8_t(bits >> 8));
        }
        cols.push_back(single_page("f16", PhysicalType::FixedLenByteArray, 5, Encoding::Plain, body));
    }
    // The old BIT_PACKED level encoding (most significant bit first).
    schema.push_back(leaf("bp", PhysicalType::Int32, Repetition::Optional));
    {
        // 0xB8 is 1011 1000 in binary: read from the top bit it gives 1 0 1 1 1 and three bits of
        // padding. Read from the bottom it would start 0 0 0 1 1, so a wrong bit order shows.
        // Levels in this encoding carry no length prefix, which is why rle_levels is not used.
        std::vector<uint8_t> body = {0xB8};  // levels 1 0 1 1 1
        for (int32_t v : {10, 30, 40, 50}) append(body, u32le(uint32_t(v)));
        cols.push_back(single_page("bp", PhysicalType::Int32, 5, Encoding::Plain, body, Encoding::BitPacked));
    }
    // INT96 timestamps: nanoseconds of the day, then the Julian day.
    schema.push_back(leaf("i96", PhysicalType::Int96, Repetition::Required));
    {
        std::vector<uint8_t> body;
        for (int i = 0; i < 5; ++i) {
            // Row i lies i seconds into day i, so both halves of the value change from row to row.
            // Row 3 must come out as three days plus three seconds, in nanoseconds.
            uint64_t nanos = uint64_t(i) * 1000000000ULL;
            for (int k = 0; k < 8; ++k) body.push_back(uint8_t(nanos >> (8 * k)));
            append(body, u32le(2440588 + uint32_t(i)));  // 1970-01-01 + i days
        }
        cols.push_back(single_page("i96", PhysicalType::Int96, 5, Encoding::Plain, body));
    }
    // A dictionary that stops being used mid-chunk: later pages are PLAIN.
    SchemaElement fb = leaf("fallback", PhysicalType::ByteArray, Repetition::Required);
    // Marked as text by the older converted type alone, where the dba column uses the logical
    // type.
    fb.converted_type = converted::Utf8;
    schema.push_back(fb);
    {
        HandColumn c;
        c.type = PhysicalType::ByteArray;
        // Three values by dictionary index plus two PLAIN ones. The two dictionary entries are not
        // counted.
        c.num_values = 5;
        HandPage dict;
        dict.header.type = PageType::DictionaryPage;
        dict.body = plain_strings({"x", "y"});
        dict.header.uncompressed_page_size = dict.header.compressed_page_size = int32_t(dict.body.size());
        // The dictionary page carries the older encoding name while the data page after it says
        // RleDictionary; the reader has to accept the pair. The dictionary must come before the
        // pages that index into it.
        dict.header.dictionary_page = DictionaryPageHeader{2, Encoding::PlainDictionary};
        c.pages.push_back(dict);
        RleEncoder idx(1);
        for (uint32_t v : {0, 1, 0}) idx.put(v);
        // A page of dictionary indices starts with one byte for the bit width, then the runs with
        // no length prefix. Indices 0, 1, 0 stand for x, y, x.
        std::vector<uint8_t> body = {1};
        append(body, idx.finish());
        c.pages.push_back(data_page(3, Encoding::RleDictionary, body));
        c.pages.push_back(data_page(2, Encoding::Plain, plain_strings({"z", "w"})));
        cols.push_back(c);
    }
    return build_file(schema, cols, 5);
}

TEST(ParquetReader, HandBuiltEncodings) {
    RecordBatch b = read_one(hand_built_encodings_file());
    ASSERT_EQ(b.num_rows, 5);

    const Array& dba = *b.column("dba");
    EXPECT_EQ(dba.type.id, TypeId::Utf8);
    std::vector<nlohmann::json> got;
    for (int64_t i = 0; i < 5; ++i) got.push_back(cell_json(dba, i));
    EXPECT_EQ(nlohmann::json(got), nlohmann::json::parse(R"(["apple","applesauce","apply",null,"banana"])"));

    const Array& f16 = *b.column("f16");
    EXPECT_EQ(f16.type.id, TypeId::Float16);
    EXPECT_EQ(f16.numeric_as_f64(0), 1.0);
    EXPECT_EQ(f16.numeric_as_f64(1), -2.5);
    EXPECT_EQ(f16.numeric_as_f64(2), std::ldexp(1.0, -14));
    EXPECT_EQ(f16.numeric_as_f64(3), 65504.0);
    EXPECT_EQ(f16.numeric_as_f64(4), std::ldexp(1.0, -24));

    const Array& bp = *b.column("bp");
    EXPECT_EQ(cell_json(bp, 0), 10);
    EXPECT_TRUE(bp.is_null(1));
    // The body holds four numbers; finding 50 in row 4 shows that the null in row 1 takes up a
    // slot and shifts the later values.
    EXPECT_EQ(cell_json(bp, 4), 50);

    const Array& ts = *b.column("i96");
    EXPECT_EQ(ts.type.id, TypeId::Timestamp);
    EXPECT_EQ(ts.value<int64_t>(3), 3 * 86400000000000LL + 3000000000LL);
    EXPECT_FALSE(ts.numeric_as_f64(3).has_value());  // not a metric type

    const Array& fb = *b.column("fallback");
    std::string all;
    // Each value is a single byte, so the joined text shows both content and order: "xyx" came
    // through the dictionary and "zw" from the PLAIN page.
    for (int64_t i = 0; i < 5; ++i) all += fb.bytes(i);
    EXPECT_EQ(all, "xyxzw");
}

TEST(ParquetReader, BareRepeatedFieldIsAListOfRequiredItems) {
    // The oldest list layout: a repeated primitive with no LIST group.
    std::vector<SchemaElement> schema = {root(1), leaf("vals", PhysicalType::Int32, Repetition::Repeated)};
    // Repetition 0 opens a row and 1 continues it, so the four entries form rows of two, one and
    // one. The third entry has definition 0, which makes its row an empty list rather than a row
    // with an item. That leaves three stored numbers for four entries. In a v1 page the repetition
    // levels must come before the definition levels.
    std::vector<uint8_t> body = rle_levels({0, 1, 0, 0}, 1);  // repetition
    append(body, rle_levels({1, 1, 0, 1}, 1));                // definition
    for (int32_t v : {1, 2, 3}) append(body, u32le(uint32_t(v)));
    RecordBatch b = read_one(build_file(schema, {single_page("vals", PhysicalType::Int32, 4, Encoding::Plain, body)}, 3));
    ASSERT_EQ(b.num_rows, 3);
    // The item takes the name of the leaf, as there is no group to name it. A repeated field can
    // be empty but not null, so neither the list nor its items are nullable.
    EXPECT_EQ(b.schema[0].type.to_string(), "list<vals: int32 not null>");
    EXPECT_FALSE(b.schema[0].nullable);
    std::vector<nlohmann::json> rows;
    for (int64_t i = 0; i < 3; ++i) rows.push_back(cell_json(b.columns[0], i));
    EXPECT_EQ(nlohmann::json(rows), nlohmann::json::parse("[[1,2],[],[3]]"));
}

// The fuzz seed whose stored Arrow schema retypes each of its columns, so
// that fuzzing starts from the code that applies it.
TEST(ParquetReader, TheArrowTypedFuzzSeedReadsAsItsArrowSchemaSays) {
    auto source = velmora::testing::open_file_source(source_dir() + "/fuzz/corpus/parquet_reader/arrow_typed.parquet");
    ASSERT_TRUE(source.ok());
    auto batches = read_parquet_batches(*source);
    ASSERT_TRUE(batches.ok()) << batches.error().display();
    ASSERT_EQ(batches->size(), 1u);
    const RecordBatch& b = (*batches)[0];
    std::vector<std::string> types;
    nlohmann::json rows = nlohmann::json::array();
    // Name and type go into one string so that a single comparison covers the order, the names and
    // the types of all columns.
    for (const Field& f : b.schema) types.push_back(f.name + ": " + f.type.to_string());
    for (int64_t r = 0; r < b.num_rows; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (const Array& a : b.columns) row.push_back(cell_json(a, r));
        rows.push_back(row);
    }
    const std::vector<std::string> want = {"h: halffloat",
                                           "u: uint32",
                                           "i8: int8",
                                           "s: large_string",
                                           "d: dictionary<values: string>",
                                           "ll: large_list<item: double not null>",
                                           "st: struct<x: int16 not null>"};
    EXPECT_EQ(types, want);
    // 4294967295 would turn negative if the column were read as signed 32-bit. The dictionary
    // column is rendered as a fixed word, so this comparison checks its type but not its text.
    EXPECT_EQ(rows, nlohmann::json::parse(R"([[1.0, 7, -3, "ab", "<dictionary>", [1.5, 2.5], {"x": -2}],
                                              [-2.0, 4294967295, 100, "", "<dictionary>", [3.5], {"x": 7000}]])"));
}

TEST(ParquetReader, ANestedColumnIsNamedByItsPathAndKnownByItsDepth) {
    const std::vector<SchemaElement> schema = {root(2), group("a", 1, Repetition::Required),
                                               group("b", 1, Repetition::Optional),
                                               leaf("c", PhysicalType::Int32, Repetition::Required),
                                               leaf("top", PhysicalType::Int32, Repetition::Required)};
    // Only the optional group b adds a definition level; the required a and c add none. The
    // highest level of c is therefore 1, and one bit per level is enough although c lies three
    // deep.
    std::vector<uint8_t> c = rle_levels({1}, 1);
    append(c, u32le(7));
    std::vector<uint8_t> top = u32le(1);
    append(top, u32le(2));
    // Column c holds one row of the file's two.
    const auto bytes = build_file(schema, {single_page("c", PhysicalType::Int32, 1, Encoding::Plain, c),
                                           single_page("top", PhysicalType::Int32, 2, Encoding::Plain, top)}, 2);
    // Opening the file and making a reader both succeed here. The missing row is found when a
    // batch is read, so the error is expected from next().
    auto file = ParquetFile::open(memory_source(bytes));
    ASSERT_TRUE(file.ok()) << file.error().display();
    EXPECT_EQ((*file)->column(0).name(), "c");
    EXPECT_EQ((*file)->column(0).depth(), 3);
    EXPECT_EQ((*file)->column(1).name(), "top");
    EXPECT_EQ((*file)->column(1).depth(), 1);
    ASSERT_EQ((*file)->schema().size(), 2u);
    EXPECT_EQ((*file)->schema()[0].name, "a");
    EXPECT_EQ((*file)->schema()[0].type.to_string(), "struct<b: struct<c: int32 not null>>");
    auto reader = (*file)->reader();
    ASSERT_TRUE(reader.ok());
    auto batch = (*reader)->next();
    ASSERT_FALSE(batch.ok());
    // The message gives the full path, while name() gives only the last part, "c". Two columns may
    // share that last part, so the path is what tells a user which one is short.
    EXPECT_EQ(batch.error().display(), "Column a.b.c: column chunk holds fewer rows than its row group");
}

TEST(ParquetReader, StoredArrowSchemaOverridesTypes) {
    using F = FlatBuilder;
    // Builds an Arrow Field table. The numbers are field slots in the Arrow schema: 0 name, 1
    // nullable, 2 the kind of type, 3 the type's own table, 4 dictionary, 5 children. Slots 2 and
    // 3 form a union, so the kind must agree with the table passed beside it.
    auto field = [](std::string name, int type_type, F::Table type, std::vector<F::Table> children = {},
                    bool dictionary = false) {
        F::Table t = {{0, F::str(std::move(name))}, {1, F::u8(1)}, {2, F::u8(type_type)}, {3, F::table(std::move(type))}};
        // The table holds the index type in slot 1: a signed integer of 32 bits. The field's own
        // type stays that of the dictionary's values, which is why d is declared as a string.
        if (dictionary) t.push_back({4, F::table({{1, F::table({{0, F::i32(32)}, {1, F::u8(1)}})}})});
        if (!children.empty()) t.push_back({5, F::vec(std::move(children))});
        return t;
    };
    F::Table schema_fields = {
        {1, F::vec({
                field("h", 3, {{0, F::i16(0)}}),                                    // half float
                field("u", 2, {{0, F::i32(32)}, {1, F::u8(0)}}),                    // uint32
                field("s", 20, {}),                                                  // large_utf8
                field("ll", 21, {}, {field("item", 3, {{0, F::i16(2)}})}),           // large_list<double>
                field("d", 5, {}, {}, true),                                         // dictionary<utf8>
            })}};
    // Slot 1 says what the header in slot 2 is, and 1 stands for a schema.
    F::Table message = {{0, F::i16(4)}, {1, F::u8(1)}, {2, F::table(schema_fields)}};
    std::vector<uint8_t> fb = F().finish(message);
    // An IPC message starts with four 0xff bytes and then the length of the metadata.
    std::vector<uint8_t> ipc = {0xff, 0xff, 0xff, 0xff};
    append(ipc, u32le(uint32_t(fb.size())));
    append(ipc, fb);

    // The Parquet types are chosen to differ from the stored Arrow ones: u is a 64-bit integer
    // here and uint32 there, and h is plain 2-byte binary here and a half float there. A reader
    // that ignored the stored schema would fail the type checks below.
    std::vector<SchemaElement> schema = {root(5)};
    SchemaElement h = leaf("h", PhysicalType::FixedLenByteArray, Repetition::Optional);
    h.type_length = 2;
    schema.push_back(h);
    schema.push_back(leaf("u", PhysicalType::Int64, Repetition::Required));
    SchemaElement s = leaf("s", PhysicalType::ByteArray, Repetition::Required);
    s.logical.kind = LogicalType::String;
    schema.push_back(s);
    // The usual three-level list. The repeated group adds one repetition and one definition level,
    // and the optional item adds another definition level, so a present item has definition 2 and
    // its levels need two bits.
    SchemaElement ll = group("ll", 1, Repetition::Required);
    ll.converted_type = converted::List;
    schema.push_back(ll);
    schema.push_back(group("list", 1, Repetition::Repeated));
    schema.push_back(leaf("item", PhysicalType::Double, Repetition::Optional));
    SchemaElement d = leaf("d", PhysicalType::ByteArray, Repetition::Required);
    d.logical.kind = LogicalType::String;
    schema.push_back(d);

    auto plain_col = [](std::string_view name, PhysicalType t, std::vector<uint8_t> body) {
        return single_page(name, t, 1, Encoding::Plain, std::move(body));
    };
    std::vector<uint8_t> hbody = rle_levels({1}, 1);
    // Low byte first, so this is 0x3c00, which is 1.0 as a half float.
    append(hbody, {0x00, 0x3c});
    // 4294967295 in eight bytes: the largest uint32, so narrowing the stored 64-bit value to 32
    // bits must keep it unsigned.
    std::vector<uint8_t> ubody = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    std::vector<uint8_t> lbody = rle_levels({0}, 1);  // repetition
    append(lbody, rle_levels({2}, 2));
    double two = 2.0;
    lbody.insert(lbody.end(), reinterpret_cast<uint8_t*>(&two), reinterpret_cast<uint8_t*>(&two) + 8);
    std::vector<HandColumn> cols = {
        plain_col("h", PhysicalType::FixedLenByteArray, hbody),
        plain_col("u", PhysicalType::Int64, ubody),
        plain_col("s", PhysicalType::ByteArray, plain_strings({"big"})),
        plain_col("ll", PhysicalType::Double, lbody),
        plain_col("d", PhysicalType::ByteArray, plain_strings({"cat"})),
    };
    auto file = build_file(schema, cols, 1, {{"ARROW:schema", base64(ipc)}});
    RecordBatch b = read_one(file);
    ASSERT_EQ(b.schema.size(), 5u);
    EXPECT_EQ(b.schema[0].type.id, TypeId::Float16);
    EXPECT_EQ(b.columns[0].numeric_as_f64(0), 1.0);
    EXPECT_EQ(b.schema[1].type.id, TypeId::UInt32);
    EXPECT_EQ(b.columns[1].numeric_as_f64(0), 4294967295.0);
    EXPECT_EQ(b.schema[2].type.id, TypeId::LargeUtf8);
    EXPECT_EQ(b.columns[2].bytes(0), "big");
    EXPECT_EQ(b.schema[3].type.id, TypeId::LargeList);
    EXPECT_EQ(cell_json(b.columns[3], 0), nlohmann::json::parse("[2.0]"));
    EXPECT_EQ(b.schema[4].type.id, TypeId::Dictionary);
    EXPECT_EQ(b.columns[4].bytes(0), "cat");

    // Without the stored schema the same file maps by Parquet types alone.
    auto plain = build_file(schema, cols, 1, {{"ARROW:schema", "not base64 at all!"}});
    // Text that can't be decoded as base64 is treated as if no schema were stored, and the file
    // still reads. That differs from a schema that decodes but is refused, which fails the whole
    // read in a later test.
    RecordBatch p = read_one(plain);
    ASSERT_EQ(p.schema.size(), 5u);
    EXPECT_EQ(p.schema[0].type.id, TypeId::FixedSizeBinary);
    EXPECT_EQ(p.schema[1].type.id, TypeId::Int64);
    EXPECT_EQ(p.schema[3].type.id, TypeId::List);
}

// An Arrow IPC schema message laid out by hand, so that one field table or
// one name can be listed in several places, as no writer lists them. Every
// offset points forward. A field table holds its type at +4, its children
// at +8 and, when named, its name at +12.
class SharedTablesSchema {
public:
    // `levels` nested structs, each listing the next level `copies` times,
    // the last a string field.
    static std::vector<uint8_t> children_listed(int levels, int copies) {
        SharedTablesSchema b;
        // `slots` holds the offsets still waiting for a target. Each round writes one field,
        // points all waiting slots at it and opens the next set. The bytes grow by a fixed amount
        // per level while the number of paths is multiplied by `copies`: 64 levels of 2 take 65
        // field tables.
        std::vector<size_t> slots = b.schema_with_fields(1);
        for (int level = 0; level <= levels; ++level) {
            const bool last = level == levels;
            const size_t at = b.field(last ? 5 : 13, false);
            for (size_t slot : slots) b.patch(slot, at);
            // The last field gets an empty children vector, so no slot is left unpatched when the
            // loop ends.
            slots = b.vector(at + 8, last ? 0 : copies);
        }
        return b.finish();
    }

    // `fields` string fields that all name one text of `name_bytes` bytes.
    static std::vector<uint8_t> name_listed(int fields, size_t name_bytes) {
        SharedTablesSchema b;
        const std::vector<size_t> slots = b.schema_with_fields(fields);
        std::vector<size_t> names;
        for (size_t slot : slots) {
            const size_t at = b.field(5, true);
            b.patch(slot, at);
            (void)b.vector(at + 8, 0);
            names.push_back(at + 12);
        }
        // The text is written after all the fields, because the offsets to it are unsigned and can
        // only point forward. The name slots are collected first and patched once its position is
        // known.
        const size_t text = b.buf_.size();
        b.put(uint32_t(name_bytes));
        b.buf_.resize(b.buf_.size() + name_bytes, 'n');
        for (size_t slot : names) b.patch(slot, text);
        return b.finish();
    }

private:
    SharedTablesSchema() {
        put(0);  // the root, patched to the message
        // Field: name, nullable, type_type, type, dictionary, children.
        unnamed_vtable_ = buf_.size();
        // A vtable opens with its own size and the size of its table, both in bytes, followed by
        // one offset per field, where 0 means the field is absent. Here the kind of type sits at 4
        // and the children at 8. The named variant differs only in giving offset 12 for the name.
        for (uint16_t v : {16, 16, 0, 0, 4, 0, 0, 8}) put16(v);
        named_vtable_ = buf_.size();
        for (uint16_t v : {16, 16, 12, 0, 4, 0, 0, 8}) put16(v);
        // Message: version, header_type, header.
        message_vtable_ = buf_.size();
        // Ten bytes of vtable for a 12-byte table: version absent, header kind at 4, header at 8.
        // The sixth number lies outside the vtable and pads it to 12 bytes, which keeps what
        // follows on a 4-byte boundary.
        for (uint16_t v : {10, 12, 0, 4, 8, 0}) put16(v);
        // Schema: endianness, fields.
        schema_vtable_ = buf_.size();
        for (uint16_t v : {8, 8, 0, 4}) put16(v);
    }

    void put(uint32_t v) { append(buf_, u32le(v)); }
    void put16(uint16_t v) { append(buf_, {uint8_t(v), uint8_t(v >> 8)}); }
    void patch(size_t slot, size_t target) {
        // Offsets count from the slot itself, not from the start of the buffer, so `target` must
        // lie after `slot`.
        const uint32_t off = uint32_t(target - slot);
        std::memcpy(buf_.data() + slot, &off, 4);
    }
    size_t table(size_t vtable) {
        const size_t at = buf_.size();
        // A table begins with its distance back to its vtable. The message table is written at
        // byte 56 and its vtable at 36, so this stores 20. The vtables are written in the
        // constructor, before any table, which keeps the distance positive.
        put(uint32_t(int32_t(at - vtable)));
        return at;
    }
    // A vector of `count` slots at the end, which the slot `from` points at.
    std::vector<size_t> vector(size_t from, int count) {
        // Patched before anything is appended, while the end of the buffer is still the place
        // where the vector will start. The returned slots hold 0 and have to be patched by the
        // caller.
        patch(from, buf_.size());
        put(uint32_t(count));
        std::vector<size_t> slots;
        for (int i = 0; i < count; ++i) {
            slots.push_back(buf_.size());
            put(0);
        }
        return slots;
    }
    // The message and its schema; the slots of its fields vector.
    std::vector<size_t> schema_with_fields(int count) {
        const size_t message = table(message_vtable_);
        // The first four bytes of the buffer are the root offset, left at 0 by the constructor.
        patch(0, message);
        put(1);  // header_type: Schema
        put(0);
        const size_t schema = table(schema_vtable_);
        patch(message + 8, schema);
        // Makes room for the schema's fields offset at +4, which the vector call right after fills
        // in. The table's fields must be laid out in full before the vector is appended, or the
        // vector would land inside the table.
        put(0);
        return vector(schema + 4, count);
    }
    size_t field(int type_type, bool named) {
        // Both kinds of field take 16 bytes. In an unnamed one the name slot is still there and
        // stays 0, but its vtable reports the name as absent, so the slot is not followed.
        const size_t at = table(named ? named_vtable_ : unnamed_vtable_);
        put(uint32_t(type_type));
        put(0);  // children
        put(0);  // name
        return at;
    }
    // Frames the buffer with the same marker and length as the hand-written message in the test
    // above, ready for base64.
    std::vector<uint8_t> finish() const {
        std::vector<uint8_t> ipc = {0xff, 0xff, 0xff, 0xff};
        append(ipc, u32le(uint32_t(buf_.size())));
        append(ipc, buf_);
        return ipc;
    }

    std::vector<uint8_t> buf_;
    size_t unnamed_vtable_ = 0, named_vtable_ = 0, message_vtable_ = 0, schema_vtable_ = 0;
};

TEST(ParquetReader, AStoredArrowSchemaThatListsATableOrNameInManyPlacesIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> ipc;
    };
    // Listed twice at each of 64 levels, the last level is reached 2^64
    // times; a name listed by 200 fields is 200 times its bytes.
    const std::vector<Case> cases = {
        {"a child listed twice at every level", SharedTablesSchema::children_listed(64, 2)},
        {"one name under many fields", SharedTablesSchema::name_listed(200, 4096)},
    };
    // Both shapes must fail with the same text, first as an exception from the decoder itself and
    // then as the error of a whole read, where the exception must not escape.
    const std::string words = "Parquet metadata has an invalid ARROW:schema: it names more fields than its bytes hold";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)decode_arrow_schema(base64(c.ipc));
            // Reached only if the decoder did not throw.
            ADD_FAILURE() << "decoded";
        } catch (const ParquetError& e) {
            EXPECT_EQ(e.what(), words);
        }
        // The Parquet side of the file is valid, so the stored schema alone is the cause of the
        // error.
        std::vector<SchemaElement> schema = {root(1), leaf("x", PhysicalType::Int32, Repetition::Required)};
        const auto file = build_file(schema, {single_page("x", PhysicalType::Int32, 1, Encoding::Plain, u32le(7))}, 1,
                                     {{"ARROW:schema", base64(c.ipc)}});
        auto r = read_parquet_batches(memory_source(file));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), words);
    }
    // Each listed once, the same shapes are read.
    auto once = decode_arrow_schema(base64(SharedTablesSchema::children_listed(64, 1)));
    ASSERT_TRUE(once.has_value());
    ASSERT_EQ(once->top_level, 1u);
    size_t depth = 0;
    // Steps into the first child until a field has none. Passing 64 structs brings it to the
    // string field, so depth ends at 64.
    for (const ArrowField* f = &once->fields[0]; f->child_count != 0; f = &once->child(*f, 0)) ++depth;
    EXPECT_EQ(depth, 64u);
    auto named = decode_arrow_schema(base64(SharedTablesSchema::name_listed(1, 4096)));
    ASSERT_TRUE(named.has_value());
    ASSERT_EQ(named->top_level, 1u);
    EXPECT_EQ(named->name(named->fields[0]), std::string(4096, 'n'));
}

TEST(ParquetReader, MalformedFilesGiveErrors) {
    const std::vector<uint8_t> good = hand_built_encodings_file();
    // Each edit works on its own copy, so the cases don't affect one another.
    auto with = [&](auto edit) {
        std::vector<uint8_t> f = good;
        edit(f);
        return f;
    };
    // A Parquet file ends with the footer's length in four bytes and then four bytes of magic, so
    // the length starts eight bytes from the end.
    auto footer_len = [&](const std::vector<uint8_t>& f) {
        uint32_t n;
        std::memcpy(&n, f.data() + f.size() - 8, 4);
        return n;
    };
    // An external column chunk path and an unsupported codec, by rebuilding
    // the footer.
    auto edit_meta = [&](auto change) {
        // Parses the footer, changes it and writes it back with a new length and magic. The bytes
        // before the footer are kept as they are, so page offsets in the metadata still point at
        // the right places and the change under test is the one thing that differs.
        auto meta = parse_file_metadata(good.data() + good.size() - 8 - footer_len(good), footer_len(good));
        change(meta);
        std::vector<uint8_t> f(good.begin(), good.end() - 8 - footer_len(good));
        auto footer = serialize_file_metadata(meta);
        append(f, footer);
        append(f, u32le(uint32_t(footer.size())));
        append(f, {'P', 'A', 'R', '1'});
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    };
    // `message` is looked for inside the error text, so a case holds even if more words surround
    // it. Changing the last byte alone is enough for two cases: "PARX" is no magic at all and
    // "PARE" marks an encrypted footer. Byte size - 6 is the third byte of the footer length, so
    // 0x7f there claims at least 8323072 bytes. The edited columns are those of the shared file,
    // by index.
    std::vector<Case> cases = {
        {"empty", {}, "too small"},
        {"no magic", with([](auto& f) { f[f.size() - 1] = 'X'; }), "Not a Parquet file"},
        {"encrypted footer", with([](auto& f) { f[f.size() - 1] = 'E'; }), "Encrypted"},
        {"footer longer than file", with([](auto& f) { f[f.size() - 6] = 0x7f; }), "footer length"},
        {"truncated in the middle", std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(good.size() / 2)), "Not a Parquet file"},
        {"garbage footer", with([&](auto& f) { std::fill(f.end() - 8 - footer_len(f), f.end() - 8, 0xee); }), ""},
        {"external chunk", edit_meta([](FileMetaData& m) { m.row_groups[0].columns[1].file_path = "other.parquet"; }), "other files"},
        {"unknown codec", edit_meta([](FileMetaData& m) { m.row_groups[0].columns[1].meta.codec = Codec::Lzo; }), "LZO"},
        {"chunk outside file", edit_meta([](FileMetaData& m) { m.row_groups[0].columns[0].meta.data_page_offset = 1 << 30; }), "outside the file"},
        {"more rows than data", edit_meta([](FileMetaData& m) { m.row_groups[0].num_rows = 9; }), "fewer rows"},
        {"wrong physical type", edit_meta([](FileMetaData& m) { m.row_groups[0].columns[2].meta.type = PhysicalType::Double; }), "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_parquet_batches(memory_source(c.file));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    }
}

TEST(ParquetReader, EveryTruncationOrByteFlipFailsCleanly) {
    // A cheap sweep in the spirit of the fuzz target: no input may crash.
    const std::vector<uint8_t> good = hand_built_encodings_file();
    // The loop stops short of the full size, so each cut removes at least one byte of the closing
    // magic and an error is the only right answer. Both sources are tried because one can be
    // decoded in place and the other has to be copied from.
    for (size_t cut = 0; cut < good.size(); cut += 3) {
        std::vector<uint8_t> f(good.begin(), good.begin() + ptrdiff_t(cut));
        EXPECT_FALSE(read_parquet_batches(memory_source(f)).ok());
        EXPECT_FALSE(read_parquet_batches(std::make_shared<ReadOnlySource>(f)).ok());
    }
    // The fixed seed makes a failing flip come back on the next run.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> f = good;
        // Flips one bit and leaves the last eight bytes alone, so that the footer is still found
        // and the damage reaches the metadata or a page. The result is not checked: a flip inside
        // a stored number still gives a readable file with another value.
        f[rng() % (f.size() - 8)] ^= uint8_t(1u << (rng() % 8));
        (void)read_parquet_batches(memory_source(f));
    }
}

// Columns of every kind of page the reader decodes differently, nullable
// ones with nulls only in rows [rows / 3, rows / 2): their pages there hold
// nulls, and elsewhere their levels say "no nulls" in a single run.
RecordBatch paged_table(int64_t rows) {
    std::vector<double> dense, gaps;
    std::vector<int64_t> counts;
    std::vector<std::string> names;
    std::vector<uint8_t> flags;
    std::vector<int32_t> items;
    std::vector<int64_t> offsets = {0};
    // Row i holds i % 4 items, so rows 0 to 3 hold 0, 1, 2 and 3 items and the offsets begin 0, 0,
    // 1, 3, 6. Empty lists thus occur throughout. The names take only seven different values,
    // which suits a dictionary.
    for (int64_t i = 0; i < rows; ++i) {
        dense.push_back(double(i) * 1.5);
        gaps.push_back(-double(i));
        counts.push_back(i * 1000003);
        names.push_back("metric/" + std::to_string(i % 7));
        flags.push_back(uint8_t(i % 5 == 0));
        for (int64_t k = 0; k < i % 4; ++k) items.push_back(int32_t(i + k));
        offsets.push_back(int64_t(items.size()));
    }
    // Marks every third row of the middle range as null. With 6000 rows that is 2000, 2003 and so
    // on to 2999, or 334 nulls. The value under a null stays in the array, and null_count has to
    // be kept in step with `validity`.
    auto gappy = [&](Array a) {
        a.validity.assign(size_t(rows), 1);
        for (int64_t i = rows / 3; i < rows / 2; i += 3) {
            a.validity[size_t(i)] = 0;
            ++a.null_count;
        }
        return a;
    };
    auto field = [](const char* name, TypeId id, bool nullable) {
        return Field{name, DataType{id, 0, {}}, nullable};
    };
    Field list{"items", DataType{TypeId::List, 0, {Field{"item", DataType{TypeId::Int32, 0, {}}, true}}}, false};
    RecordBatch b;
    // `dense` is nullable but never has a null, so its pages carry definition levels that are all
    // present. `count` is required and has no levels at all.
    b.schema = {field("dense", TypeId::Float64, true), field("gaps", TypeId::Float64, true),
                field("count", TypeId::Int64, false), field("name", TypeId::Utf8, true),
                field("flag", TypeId::Boolean, true), list};
    b.columns = {primitive_array(TypeId::Float64, dense),
                 gappy(primitive_array(TypeId::Float64, gaps)),
                 primitive_array(TypeId::Int64, counts),
                 gappy(utf8_array(names)),
                 gappy(primitive_array(TypeId::Boolean, flags)),
                 list_array(primitive_array(TypeId::Int32, items), offsets)};
    b.num_rows = rows;
    return b;
}

// A packed array spread out to one slot per row.
void unpack(Array& a) {
    if (!a.packed) return;
    const size_t w = size_t(fixed_width(a.type));
    // A packed array stores values for its non-null rows only, one after another. `k` counts the
    // values taken so far: validity 1 0 1 with stored values A and C becomes A, zero, C.
    std::vector<uint8_t> dense(size_t(a.length) * w, 0);
    size_t k = 0;
    for (int64_t i = 0; i < a.length; ++i)
        if (a.validity[size_t(i)]) std::memcpy(dense.data() + size_t(i) * w, a.values.data() + w * k++, w);
    // Stored bytes left over, or too few of them, mean that the values and the validity disagree.
    EXPECT_EQ(k * w, a.values.size());
    a.values = std::move(dense);
    a.packed = false;
}

// The first cell where `batches` differ from `want`, or "" when they hold
// the same rows.
std::string first_difference(const std::vector<RecordBatch>& batches, const RecordBatch& want) {
    // Counts rows across all batches, so the batches may be cut anywhere as long as their rows
    // follow on from each other. Cells are compared as JSON, which makes nulls and list items
    // count too.
    int64_t row = 0;
    for (const RecordBatch& b : batches) {
        for (int64_t i = 0; i < b.num_rows; ++i, ++row) {
            for (size_t c = 0; c < want.columns.size(); ++c) {
                if (row >= want.num_rows) return "more rows than written";
                auto got = cell_json(b.columns[c], i), expected = cell_json(want.columns[c], row);
                if (got != expected)
                    return want.schema[c].name + " row " + std::to_string(row) + ": " + got.dump() +
                           " instead of " + expected.dump();
            }
        }
    }
    // Catches a read that stops early, which the loop above can't see because it runs over the
    // rows it was given.
    return row == want.num_rows ? "" : "only " + std::to_string(row) + " rows";
}

TEST(ParquetReader, PagesReadAcrossBatchesFromEverySource) {
    // Batches that end inside pages and row groups make pages outlive their
    // batch while other columns decode theirs; a file, a buffer and a source
    // that can only be copied from must all give back what was written.
    const RecordBatch table = paged_table(6000);
    const auto dir = velmora::testing::fresh_test_dir("parquet-pages");
    // Declared before the sources opened in the folder, so it is destroyed after them and the file
    // is closed by the time it is removed.
    const RemovedAtEnd removed{dir};
    // One pool serves all combinations below, so buffers filled for one codec, page size or source
    // are reused for the next, and stale contents would show up as a wrong cell.
    auto pool = std::make_shared<DecodeBuffers>();
    for (Codec codec : {Codec::Zstd, Codec::Snappy, Codec::Uncompressed}) {
        // Small pages, and pages of tens of kilobytes.
        for (int64_t page_bytes : {int64_t(1500), int64_t(40000)}) {
            WriterOptions w;
            w.codec = codec;
            w.page_bytes = page_bytes;
            // 6000 rows make groups of 2500, 2500 and 1000. 777 does not divide 2500, so batches
            // and row groups don't line up. The nulls lie in rows 2000 to 2999, which leaves the
            // last group without any.
            w.row_group_rows = 2500;
            auto bytes = write_parquet(table, w);
            ASSERT_TRUE(bytes.ok()) << bytes.error().display();
            const auto path = dir / "pages.parquet";
            // The stream is a temporary, closed at the end of this statement, so the bytes are in
            // the file before it is opened for reading. The same path is truncated and written
            // again for each combination.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
            auto file = velmora::testing::open_file_source(path);
            ASSERT_TRUE(file.ok()) << file.error().display();
            const std::vector<std::pair<const char*, std::shared_ptr<ByteSource>>> sources = {
                {"file", *file}, {"memory", memory_source(*bytes)}, {"read only", std::make_shared<ReadOnlySource>(*bytes)}};
            // Rows per batch, a byte budget, and packed nulls.
            const std::vector<std::tuple<int64_t, size_t, bool>> reads = {
                {777, 0, false}, {kDefaultBatchSize, 0, false}, {777, 0, true}, {kDefaultBatchSize, 0, true},
                {kDefaultBatchSize, 4000, true}, {kDefaultBatchSize, 4000, false}};
            for (const auto& [name, src] : sources) {
                for (const auto& [batch_size, batch_bytes, packed] : reads) {
                    SCOPED_TRACE(std::string(codec_name(codec)) + ", pages of " + std::to_string(page_bytes) +
                                 " bytes, " + name + " source, batches of " + std::to_string(batch_size) +
                                 " rows or " + std::to_string(batch_bytes) + " bytes" + (packed ? ", packed" : ""));
                    ReadOptions r;
                    r.batch_size = batch_size;
                    r.batch_bytes = batch_bytes;
                    r.packed_nulls = packed;
                    r.buffers = pool;  // buffers left over from the previous read
                    auto batches = read_parquet_batches(src, r);
                    ASSERT_TRUE(batches.ok()) << batches.error().display();
                    for (RecordBatch& b : *batches) {
                        if (batch_bytes) {
                            // The 4000-byte budget has to cut batches well below the default row
                            // count. The three 8-byte columns alone need 9600 bytes for 400 rows
                            // without nulls, so the limit leaves a wide margin.
                            EXPECT_LT(b.num_rows, 400);
                        }
                        // Packing applies only where it was asked for, the array has nulls in this
                        // batch and its type is numeric. Text, lists and arrays without nulls keep
                        // one slot per row.
                        for (Array& a : b.columns) EXPECT_EQ(a.packed, packed && a.null_count > 0 && a.type.is_numeric());
                        // Must follow the check above, as it clears the packed flag. The
                        // comparison below then finds one slot per row.
                        for (Array& a : b.columns) unpack(a);
                    }
                    EXPECT_EQ(first_difference(*batches, table), "");
                }
            }
        }
    }
}

// Pages that expand more than 255 times their bytes are decompressed as
// they are read once the read's share is spent (here at once): levels,
// plain values, dictionary indices and DELTA_BINARY_PACKED values read
// across batches must give what holding the page gives.
TEST(ParquetReader, PagesDecompressedAsTheyAreReadGiveWhatHeldPagesGive) {
    const int64_t rows = 100000;
    // Values that repeat with a short period compress a thousand times over.
    RecordBatch table = paged_table(rows);
    // Overwrites a value in place. The position is i times the size of `v`, so `v` must have
    // exactly the column's width; an int passed for an 8-byte column would land in the wrong
    // place.
    auto set = [&](size_t column, int64_t i, auto v) {
        std::memcpy(table.columns[column].values.data() + size_t(i) * sizeof v, &v, sizeof v);
    };
    for (int64_t i = 0; i < rows; ++i) {
        set(0, i, double(i % 4));
        set(1, i, table.columns[1].is_null(i) ? 0.0 : -double(i % 3));
        set(2, i, int64_t(i % 5));
    }
    // Only the item values change. The offsets of the list column stay, so the rows keep their
    // lengths.
    Array& items = table.columns[5].children[0];
    for (int64_t k = 0; k < items.length; ++k) {
        const int32_t v = int32_t(k % 3);
        std::memcpy(items.values.data() + size_t(k) * 4, &v, 4);
    }
    // The steps between neighbours alternate between 4 and 2: -1000000, -999996, -999994. The
    // packed deltas therefore repeat as well and the encoded body compresses strongly, although
    // the values themselves keep growing.
    const auto delta_value = [](int64_t i) { return 3 * i + i % 2 - 1000000; };
    std::vector<int64_t> deltas;
    for (int64_t i = 0; i < 500000; ++i) deltas.push_back(delta_value(i));
    const std::vector<uint8_t> delta_body = encode_delta_binary_packed(deltas);

    for (Codec codec : {Codec::Gzip, Codec::Zstd}) {
        WriterOptions w;
        w.codec = codec;
        w.compression_level = 9;
        // 2 MiB per page, while 100000 doubles take 800000 bytes. Large pages are needed to get
        // past the ratio of 255; many small ones would each bring their own overhead.
        w.page_bytes = 2 << 20;
        auto bytes = write_parquet(table, w);
        ASSERT_TRUE(bytes.ok()) << bytes.error().display();

        HandColumn delta;
        delta.type = PhysicalType::Int64;
        delta.codec = codec;
        delta.num_values = int64_t(deltas.size());
        std::vector<uint8_t> packed;
        compress(codec, delta_body.data(), delta_body.size(), packed, 9);
        HandPage page = data_page(int32_t(deltas.size()), Encoding::DeltaBinaryPacked, packed);
        // data_page set both sizes to the compressed length, so the expanded size has to be put
        // right here.
        page.header.uncompressed_page_size = int32_t(delta_body.size());
        // Checks the test's own input: at a lower ratio the page would be held in the ordinary way
        // and the test would pass without reaching the code it is about.
        ASSERT_GT(delta_body.size(), 255 * packed.size());
        delta.pages.push_back(page);
        const auto delta_file =
            build_file({root(1), leaf("d", PhysicalType::Int64, Repetition::Required)}, {delta}, delta.num_values);

        for (int64_t batch : {int64_t(777), kDefaultBatchSize}) {
            SCOPED_TRACE(std::string(codec_name(codec)) + ", batches of " + std::to_string(batch));
            ReadOptions r;
            r.batch_size = batch;
            r.page_share = 0;
            auto batches = read_parquet_batches(memory_source(*bytes), r);
            ASSERT_TRUE(batches.ok()) << batches.error().display();
            EXPECT_EQ(first_difference(*batches, table), "");

            // The table was read from memory; this file goes through the source that can only be
            // copied from, so compressed input is taken in both ways.
            auto delta_batches = read_parquet_batches(std::make_shared<ReadOnlySource>(delta_file), r);
            ASSERT_TRUE(delta_batches.ok()) << delta_batches.error().display();
            int64_t i = 0;
            for (const RecordBatch& b : *delta_batches)
                for (int64_t k = 0; k < b.num_rows; ++k, ++i)
                    ASSERT_EQ(b.columns[0].value<int64_t>(k), delta_value(i)) << "row " << i;
            // The inner loop checks the rows that came back; this checks that none are missing at
            // the end.
            EXPECT_EQ(i, delta.num_values);
        }
    }
}

// Another program may cut a file short while it is being read: that is an
// error like any truncated file, not the end of the process.
TEST(ParquetReader, AFileCutShortWhileOpenIsAnError) {
    const RecordBatch table = paged_table(6000);
    WriterOptions w;
    w.page_bytes = 1500;
    auto bytes = write_parquet(table, w);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    const auto dir = velmora::testing::fresh_test_dir("parquet-cut");
    const RemovedAtEnd removed{dir};
    const auto path = dir / "cut.parquet";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    auto file = velmora::testing::open_file_source(path);
    ASSERT_TRUE(file.ok()) << file.error().display();
    // The order matters: the source is opened at full size and the file is halved afterwards. The
    // footer lies at the end, so it is gone, and reading at its old position must give an error
    // instead of a crash.
    std::filesystem::resize_file(path, bytes->size() / 2);
    auto batches = read_parquet_batches(*file, ReadOptions{});
    EXPECT_FALSE(batches.ok());
}

TEST(ParquetReader, MetadataSkipsUnknownFields) {
    ThriftWriter w;
    w.begin_struct();
    // Field 1 is the version. Fields 2, 3 and 4 written further down are the schema, the row count
    // and the row groups; the others have ids the metadata does not define.
    w.field_i32(1, 2);
    // Unknown fields of every kind before the known ones.
    w.field_struct(20);
    // These fields belong to the unknown struct and reuse ids 1 and 2. A reader that skipped only
    // the struct's header would take them for the version and the schema.
    w.field_binary(1, "x");
    w.field_list_header(2, ttype::I64, 2);
    w.zigzag(5);
    w.zigzag(-5);
    w.end_struct();
    w.field_header(ttype::Map, 21);
    // A map is its size as a varint, one byte with the key type in the high half and the value
    // type in the low half, then the pairs. The bool value of the pair takes a byte of its own.
    w.varint(1);
    w.bytes().push_back(uint8_t(ttype::Binary << 4 | ttype::True));
    w.binary("k");
    w.bytes().push_back(1);
    w.field_header(ttype::Double, 22);
    // A double is eight raw bytes, not a varint, so skipping it takes a fixed step.
    for (int i = 0; i < 8; ++i) w.bytes().push_back(0);
    // The short field header can only express steps of 1 to 15 from the previous id. Going from 22
    // back to 2 needs the long form with the id written out.
    w.field_list_header(2, ttype::Struct, 1);  // schema, id going backwards
    w.begin_struct();
    w.field_binary(4, "schema");
    w.field_i32(5, 0);
    // An unknown field inside a schema element. The value of a bool field is part of its header,
    // unlike the one in the map above, so skipping it must not consume a further byte.
    w.field_bool(99, true);
    w.end_struct();
    w.field_i64(3, 0);
    w.field_list_header(4, ttype::Struct, 0);
    w.end_struct();
    auto meta = parse_file_metadata(w.bytes().data(), w.bytes().size());
    ASSERT_EQ(meta.schema.size(), 1u);
    EXPECT_EQ(meta.schema[0].name, "schema");
}

TEST(ParquetReader, RleHybridRoundTrip) {
    std::mt19937 rng(1);
    for (int bw : {1, 2, 3, 7, 8, 13, 20, 32}) {
        std::vector<uint32_t> values;
        // Shifting a 32-bit number by 32 is undefined, so the full width gets its mask directly.
        uint32_t mask = bw == 32 ? 0xffffffffu : (1u << bw) - 1;
        for (int i = 0; i < 5000; ++i) {
            uint32_t v = rng() & mask;
            // About one value in four is repeated up to 39 times and the rest appear once, so the
            // encoder meets both long runs and stretches that are better bit-packed. A repeat of 0
            // just drops the value.
            int repeat = (rng() % 4 == 0) ? int(rng() % 40) : 1;
            for (int k = 0; k < repeat; ++k) values.push_back(v);
        }
        RleEncoder enc(bw);
        for (uint32_t v : values) enc.put(v);
        auto bytes = enc.finish();
        RleDecoder dec(bytes.data(), bytes.size(), bw);
        std::vector<uint32_t> out(values.size());
        size_t got = 0;
        while (got < out.size()) {
            // Asks for 1 to 100 values at a time, so a run is often split between calls and the
            // decoder has to remember where it stopped.
            size_t k = std::min<size_t>(out.size() - got, 1 + rng() % 100);
            ASSERT_EQ(dec.get(out.data() + got, k), k);
            got += k;
        }
        EXPECT_EQ(out, values) << "bit width " << bw;
    }
}

// Every bit width, with counts that end inside a group of eight, against
// a bit-by-bit reading of the same bytes.
TEST(ParquetReader, UnpackBitsEveryWidth) {
    std::mt19937 rng(7);
    for (int bw = 0; bw <= 32; ++bw) {
        for (size_t n : {size_t(0), size_t(5), size_t(8), size_t(64), size_t(203)}) {
            // Rounded up to whole bytes with none to spare: 203 values of 3 bits are 609 bits, or
            // 77 bytes. Width 0 needs no bytes and must give zeros.
            std::vector<uint8_t> bytes((n * size_t(bw) + 7) / 8);
            for (auto& b : bytes) b = uint8_t(rng());
            std::vector<uint32_t> want(n, 0);
            for (size_t i = 0; i < n; ++i)
                for (int k = 0; k < bw; ++k) {
                    // Value i starts at bit i * bw, and bits are taken from the low end of each
                    // byte.
                    size_t bit = i * size_t(bw) + size_t(k);
                    want[i] |= uint32_t((bytes[bit / 8] >> (bit % 8)) & 1) << k;
                }
            // The filler makes a slot that was never written stand out, which matters most at
            // width 0, where the expected values are all zero.
            std::vector<uint32_t> got(n, 0xdeadbeef);
            unpack_bits32(bytes.data(), bw, got.data(), n);
            EXPECT_EQ(got, want) << "bit width " << bw << ", " << n << " values";
        }
    }
}

TEST(ParquetReader, DeltaBinaryPackedExtremes) {
    // The difference between the largest and the smallest 64-bit integer does not fit in 64 bits,
    // so encoder and decoder must both let it wrap around. The regular values after these span
    // further blocks of deltas.
    std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, -1, 1, 0};
    for (int i = 0; i < 300; ++i) values.push_back(i * 37 - 5000);
    auto bytes = encode_delta_binary_packed(values);
    DeltaDecoder dec(bytes.data(), bytes.size(), values.size());
    // One slot more than there are values, so a decoder that returns too many is caught.
    std::vector<int64_t> out(values.size() + 1);
    // Odd counts a call, as batches take them.
    size_t got = 0;
    // Steps of 1, 3, 5 and so on. For the 306 values, 17 calls give 289, the next gives the last
    // 17, and a call that returns 0 ends the loop.
    for (size_t step = 1; got < out.size(); step += 2) {
        size_t k = dec.get(out.data() + got, std::min(step, out.size() - got));
        got += k;
        if (k == 0) break;
    }
    // Cut to the number actually decoded, so the comparison checks the count as well as the
    // values.
    out.resize(got);
    EXPECT_EQ(out, values);
}

}  // namespace
}  // namespace velmora::formats
