// The writer's two point tables read back with the same names, types,
// nullability and values, by our reader and by DuckDB.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "formats/parquet_reader.hpp"
#include "formats/parquet_test_support.hpp"
#include "formats/parquet_writer.hpp"

namespace velmora::formats {
namespace {

using testing::cell_json;

// Children stay empty here, so this suits scalar columns only; list columns go through list_field.
// Nullability defaults to false, and a test that wants nulls must also fill the column's validity.
Field field(std::string name, TypeId id, bool nullable = false) {
    Field f;
    f.name = std::move(name);
    f.type.id = id;
    f.nullable = nullable;
    return f;
}

// The list itself is not nullable but its single child, named "item", is. The schema comparison in
// TablesReadBackUnchanged includes the type's text, so the child has to match what the reader
// rebuilds.
Field list_field(std::string name, TypeId item) {
    Field f;
    f.name = std::move(name);
    f.type.id = TypeId::List;
    f.type.children.push_back(Field{"item", DataType{item, 0, {}}, true});
    f.nullable = false;
    return f;
}

// Each value depends only on the row number, so two calls with the same count give equal tables
// and a shorter table is a prefix of a longer one. Zero rows is valid and gives five empty
// columns.
RecordBatch scalar_table(int64_t rows) {
    std::vector<std::string> run(size_t(rows), "run-abc"), metric;
    std::vector<uint64_t> step;
    std::vector<double> value;
    std::vector<int64_t> wall;
    for (int64_t i = 0; i < rows; ++i) {
        metric.push_back("metric/" + std::to_string(i % 7));
        // Even rows sit at the top of the unsigned range and odd rows near zero: row 0 is
        // UINT64_MAX, row 1 is 1, row 2 is UINT64_MAX - 2. A step passed through a signed 64-bit
        // integer or a double on the way would not come back the same.
        step.push_back(i % 2 ? uint64_t(i) : UINT64_MAX - uint64_t(i));
        // Rows cycle through five cases: row 0 is NaN, row 1 is minus infinity, and rows 2 to 4
        // are finite, such as 2/3 for row 2, which has no exact binary form and so shows up
        // rounding.
        value.push_back(i % 5 == 0 ? std::nan("") : i % 5 == 1 ? -INFINITY : double(i) / 3);
        wall.push_back(1700000000123 + i);
    }
    RecordBatch b;
    b.schema = {field("run_id", TypeId::Utf8), field("metric", TypeId::Utf8), field("step", TypeId::UInt64),
                field("value", TypeId::Float64), field("wall_time_ms", TypeId::Int64)};
    b.columns = {utf8_array(run), utf8_array(metric), primitive_array(TypeId::UInt64, step),
                 primitive_array(TypeId::Float64, value), primitive_array(TypeId::Int64, wall)};
    b.num_rows = rows;
    return b;
}

RecordBatch histogram_table(int64_t rows) {
    std::vector<std::string> run(size_t(rows), "r1"), metric;
    std::vector<uint64_t> step, counts;
    std::vector<double> edges;
    // Offsets start with a 0 and gain one entry per row, so there are rows + 1 of them and row i
    // owns the items from offset i up to offset i + 1.
    std::vector<int64_t> wall, edge_off = {0}, count_off = {0};
    for (int64_t i = 0; i < rows; ++i) {
        metric.push_back(i % 2 ? "grad" : "weights");
        step.push_back(uint64_t(i));
        int64_t n = i % 4;  // includes empty counts (a single edge)
        // The bound is k <= n because n bins have n + 1 edges. Row 3 gets edges 3.0, 3.5, 4.0, 4.5
        // and counts 0, 1000000000000, 2000000000000, while row 4 gets the single edge 4.0 and no
        // counts.
        for (int64_t k = 0; k <= n; ++k) edges.push_back(double(i) + 0.5 * double(k));
        for (int64_t k = 0; k < n; ++k) counts.push_back(uint64_t(k) * 1000000000000ULL);
        edge_off.push_back(int64_t(edges.size()));
        count_off.push_back(int64_t(counts.size()));
        wall.push_back(i == 3 ? 0 : 1700000000000 + i);
    }
    RecordBatch b;
    b.schema = {field("run_id", TypeId::Utf8), field("metric", TypeId::Utf8), field("step", TypeId::UInt64),
                list_field("bin_edges", TypeId::Float64), list_field("counts", TypeId::UInt64),
                field("wall_time_ms", TypeId::Int64)};
    b.columns = {utf8_array(run), utf8_array(metric), primitive_array(TypeId::UInt64, step),
                 list_array(primitive_array(TypeId::Float64, edges), edge_off),
                 list_array(primitive_array(TypeId::UInt64, counts), count_off), primitive_array(TypeId::Int64, wall)};
    b.num_rows = rows;
    return b;
}

// Nullable columns of the other supported types, with null lists, empty
// lists and null items.
RecordBatch mixed_table(int64_t rows) {
    // Works on its own copy and hands it back. Validity holds one byte per value, 1 for present
    // and 0 for null, and null_count must agree with it, so both change together. Slot 0 is the
    // first null, then every `every`-th slot: with 7, slots 0, 7 and 14. The value under a null
    // stays in place.
    auto with_nulls = [&](Array a, int every) {
        a.validity.assign(size_t(a.length), 1);
        for (int64_t i = 0; i < a.length; i += every) {
            a.validity[size_t(i)] = 0;
            ++a.null_count;
        }
        return a;
    };
    std::vector<uint8_t> flags;
    std::vector<int8_t> i8;
    std::vector<uint16_t> u16;
    std::vector<uint32_t> u32;
    std::vector<float> f32;
    std::vector<std::string> text;
    std::vector<int32_t> items;
    std::vector<int64_t> offsets = {0};
    for (int64_t i = 0; i < rows; ++i) {
        flags.push_back(i % 3 == 1);
        // Runs from -128 at row 0 to 127 at row 255 and starts again at row 256, so a table of 300
        // rows covers the whole int8 range.
        i8.push_back(int8_t(i % 256 - 128));
        u16.push_back(uint16_t(i * 7));
        // Starts above the largest int32, so these values turn negative if they are ever treated
        // as signed.
        u32.push_back(uint32_t(4000000000u + uint32_t(i)));
        f32.push_back(float(i) / 7.0f);
        // Every fourth string is empty, and nulls fall on every ninth row below. Row 4 is
        // therefore an empty string that is present and row 9 is a null over a real string, which
        // keeps the two apart.
        text.push_back(i % 4 ? "t" + std::to_string(i) : "");
        for (int64_t k = 0; k < i % 3; ++k) items.push_back(int32_t(i * 10 + k));
        offsets.push_back(int64_t(items.size()));
    }
    Array list = list_array(with_nulls(primitive_array(TypeId::Int32, items), 4), offsets);
    // Items were marked null by their position in the flat child array, lists are now marked by
    // row. Row 1 is the list [null], row 3 is present but empty, and row 5 is null although its
    // offsets still span two items, 50 and 51. Those two must not appear in the output.
    list = with_nulls(std::move(list), 5);
    Field lf = list_field("ints", TypeId::Int32);
    lf.type.children[0].type.id = TypeId::Int32;
    lf.nullable = true;
    RecordBatch b;
    b.schema = {field("flag", TypeId::Boolean, true), field("i8", TypeId::Int8, true), field("u16", TypeId::UInt16),
                field("u32", TypeId::UInt32, true), field("f32", TypeId::Float32, true),
                field("text", TypeId::Utf8, true), lf};
    b.columns = {with_nulls(primitive_array(TypeId::Boolean, flags), 7), with_nulls(primitive_array(TypeId::Int8, i8), 2),
                 primitive_array(TypeId::UInt16, u16), with_nulls(primitive_array(TypeId::UInt32, u32), 3),
                 with_nulls(primitive_array(TypeId::Float32, f32), 6), with_nulls(utf8_array(text), 9), std::move(list)};
    b.num_rows = rows;
    return b;
}

// One object per row, keyed by column name, so names within a batch must be unique or a later
// column would overwrite an earlier one. Rows are compared with ==, so cell_json has to give NaN a
// form that equals itself.
nlohmann::json rows_json(const RecordBatch& b, int64_t offset = 0) {
    nlohmann::json rows = nlohmann::json::array();
    for (int64_t r = 0; r < b.num_rows; ++r) {
        nlohmann::json row = nlohmann::json::object();
        for (size_t c = 0; c < b.columns.size(); ++c) row[b.schema[c].name] = cell_json(b.columns[c], r);
        rows.push_back(row);
    }
    return rows;
}

// Rows of all batches are joined into one array, because the reader may split a file differently
// from how it was written. A read error is recorded as a test failure and gives an empty array.
nlohmann::json read_back(const std::vector<uint8_t>& bytes, std::vector<Field>* schema = nullptr) {
    auto batches = read_parquet_batches(memory_source(bytes));
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The early return below takes its place.
    EXPECT_TRUE(batches.ok()) << batches.error().display();
    nlohmann::json all = nlohmann::json::array();
    if (!batches.ok()) return all;
    for (const auto& b : *batches) {
        // Each batch overwrites the schema, so the last one stays. If the reader returns no
        // batches, the caller's vector is left as it was.
        if (schema) *schema = b.schema;
        for (auto& r : rows_json(b)) all.push_back(r);
    }
    return all;
}

struct WriterCase {
    const char* name;
    WriterOptions options;
};

std::vector<WriterCase> writer_cases() {
    WriterOptions small_pages;
    small_pages.page_bytes = 300;
    // 97 divides none of the row counts 300, 500 and 1000, so a table cannot end evenly on a group
    // of this size: 1000 is ten groups of 97 and 30 rows over.
    small_pages.row_group_rows = 97;
    small_pages.codec = Codec::Snappy;
    WriterOptions plain;
    plain.dictionary = false;
    plain.codec = Codec::Uncompressed;
    WriterOptions gzip;
    gzip.codec = Codec::Gzip;
    // The seven metric names of scalar_table hold 56 bytes of text, well past 20, while its only
    // run id has 7.
    gzip.dictionary_limit_bytes = 20;  // falls back to PLAIN
    return {{"default", {}}, {"small pages and row groups", small_pages}, {"plain", plain}, {"gzip", gzip}};
}

TEST(ParquetWriter, TablesReadBackUnchanged) {
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        for (const RecordBatch& table : {scalar_table(1000), histogram_table(500), mixed_table(300)}) {
            auto bytes = write_parquet(table, c.options);
            ASSERT_TRUE(bytes.ok()) << bytes.error().display();
            std::vector<Field> schema;
            auto back = read_back(*bytes, &schema);
            auto ours = rows_json(table);
            // The sizes are asserted first because the loop indexes both arrays by the same row
            // number.
            ASSERT_EQ(back.size(), ours.size());
            for (size_t r = 0; r < ours.size(); ++r) ASSERT_EQ(back[r], ours[r]) << "row " << r;
            ASSERT_EQ(schema.size(), table.schema.size());
            for (size_t i = 0; i < schema.size(); ++i) {
                EXPECT_EQ(schema[i].name, table.schema[i].name);
                EXPECT_EQ(schema[i].type.to_string(), table.schema[i].type.to_string());
                EXPECT_EQ(schema[i].nullable, table.schema[i].nullable);
            }
        }
    }
}

// Batches written one after another, as a long table is, into a sink.
struct Streamed {
    std::vector<uint8_t> bytes;
    nlohmann::json rows = nlohmann::json::array();
    size_t sink_calls = 0;
};

// Feeds the batches through one writer and keeps both the file's bytes and the rows expected from
// it. The schema is taken from the first batch, so the list must not be empty, though that batch
// may have no rows.
Streamed write_streamed(const std::vector<RecordBatch>& batches, const WriterOptions& options) {
    Streamed out;
    // The sink holds a reference to `out`, so the writer must not outlive this function. The view
    // is copied into `out.bytes` during the call, and nothing depends on it staying valid
    // afterwards.
    auto writer = ParquetWriter::open(batches.front().schema, [&](std::string_view b) {
        ++out.sink_calls;
        out.bytes.insert(out.bytes.end(), b.begin(), b.end());
        return ok_status();
    }, options);
    EXPECT_TRUE(writer.ok());
    if (!writer.ok()) return out;
    int64_t rows = 0;
    for (const RecordBatch& b : batches) {
        EXPECT_TRUE(writer->write(b).ok());
        rows += b.num_rows;
        for (auto& r : rows_json(b)) out.rows.push_back(r);
    }
    EXPECT_TRUE(writer->close().ok());
    // Both totals are checked after close, when the footer has also gone through the sink; before
    // that the byte count would cover an incomplete file.
    EXPECT_EQ(writer->rows_written(), rows);
    EXPECT_EQ(writer->bytes_written(), out.bytes.size());
    return out;
}

// Sizes chosen to start with an empty batch, then mix one row, a few rows and hundreds, 1003 in
// total. Row numbering restarts at 0 in each batch, so the expected rows are those of the batches
// in turn and not of scalar_table(1003).
std::vector<RecordBatch> streamed_tables() {
    return {scalar_table(0), scalar_table(1), scalar_table(250), scalar_table(749), scalar_table(3)};
}

TEST(ParquetWriter, BatchesWrittenAsTheyComeReadBackAsOneTable) {
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        Streamed s = write_streamed(streamed_tables(), c.options);
        EXPECT_EQ(read_back(s.bytes), s.rows);
        // Chunk by chunk, not the file at once: magic, a chunk per column of
        // every row group, the footer.
        EXPECT_GT(s.sink_calls, 2u * 5u);
    }
    // Written whole or in pieces, the same rows.
    Streamed whole = write_streamed({scalar_table(1000)}, {});
    auto once = write_parquet(scalar_table(1000));
    ASSERT_TRUE(once.ok());
    // Compares bytes, which is stricter than comparing rows: page cuts, dictionaries and the
    // footer have to be the same on both paths.
    EXPECT_EQ(whole.bytes, *once);
}

// `table` with its string columns given by index: the distinct strings in
// reverse order (not the order of first use), the first of them listed
// twice and used through both copies.
RecordBatch indexed_copy(const RecordBatch& table) {
    // Columns other than Utf8 keep this plain copy. The table needs at least one row, since
    // front() is called on the list of distinct strings, and its strings must have no nulls,
    // because validity is not carried over.
    RecordBatch b = table;
    for (Array& a : b.columns) {
        if (a.type.id != TypeId::Utf8) continue;
        std::vector<std::string> distinct;
        for (int64_t i = 0; i < a.length; ++i) distinct.emplace_back(a.bytes(i));
        // Sorting has to come before unique, which removes only neighbouring duplicates.
        std::sort(distinct.begin(), distinct.end(), std::greater<>());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        distinct.push_back(distinct.front());  // one string twice
        Array indexed;
        indexed.type = a.type;
        indexed.length = a.length;
        indexed.indexed = true;
        for (int64_t i = 0; i < a.length; ++i) {
            auto at = std::find(distinct.begin(), distinct.end(), a.bytes(i));
            // Rows of the repeated string point at either of its copies.
            uint32_t k = uint32_t(at - distinct.begin());
            // find stops at the first match, so the repeated string always comes out as 0 and odd
            // rows are moved to the copy at the end. With seven metrics the list is metric/6 down
            // to metric/0, then metric/6 again: row 6 gets index 0 and row 13 gets index 7.
            if (k == 0 && i % 2) k = uint32_t(distinct.size() - 1);
            const auto* p = reinterpret_cast<const uint8_t*>(&k);
            // Indices are stored as four raw bytes each in the machine's own order, so row i
            // starts at byte 4 * i of `values`. The strings they point into are the column's only
            // child.
            indexed.values.insert(indexed.values.end(), p, p + 4);
        }
        indexed.children.push_back(utf8_array(distinct));
        a = std::move(indexed);
    }
    return b;
}

TEST(ParquetWriter, StringsByIndexWriteTheSameBytes) {
    // Every option (dictionary pages, PLAIN, the fallback past the
    // dictionary limit, small pages and row groups): the very file the
    // strings themselves give.
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        for (const RecordBatch& table : {scalar_table(1000), scalar_table(1), histogram_table(50)}) {
            auto text = write_parquet(table, c.options);
            auto indexed = write_parquet(indexed_copy(table), c.options);
            ASSERT_TRUE(text.ok() && indexed.ok());
            EXPECT_EQ(*indexed, *text);
        }
    }
    // An index past the strings, and an indexed column the writer cannot take.
    RecordBatch bad = indexed_copy(scalar_table(5));
    const uint32_t past = 1000;
    // Byte 4 is where row 1's index begins. Column 1 has five distinct metrics plus the repeated
    // one, so valid indices end at 5.
    std::memcpy(bad.columns[1].values.data() + 4, &past, 4);
    ASSERT_FALSE(write_parquet(bad).ok());
    EXPECT_EQ(write_parquet(bad).error().display(), "Index past the strings of an indexed column");
    RecordBatch nullable = indexed_copy(scalar_table(5));
    nullable.schema[0].nullable = true;
    // All five values are marked present, so the refusal is about the nullable shape and not about
    // an actual null.
    nullable.columns[0].validity.assign(5, 1);
    EXPECT_EQ(write_parquet(nullable).error().display(), "Indexed column of a shape the writer does not take");
}

TEST(ParquetWriter, FailedSinkAndMisuseAreErrors) {
    const RecordBatch table = scalar_table(10);
    // The return type is spelled out because the body returns an Error, which has to convert to
    // Status to fit the sink's signature.
    auto failing = ParquetWriter::open(table.schema, [](std::string_view) -> Status { return Error::msg("disk full"); });
    ASSERT_TRUE(failing.ok());
    auto failed = failing->write(table);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "disk full");
    // The failure sticks: after one failed sink call, later writes and the close fail as well, so
    // a file with a gap cannot be finished as if it were whole.
    EXPECT_FALSE(failing->write(table).ok());
    EXPECT_FALSE(failing->close().ok());

    auto writer = ParquetWriter::open(table.schema, [](std::string_view) { return ok_status(); });
    ASSERT_TRUE(writer.ok());
    auto other = histogram_table(3);
    EXPECT_EQ(writer->write(other).error().display(), "Batch schema differs from the file's");
    // A batch refused for its schema does not spoil the writer, unlike a sink failure: close still
    // succeeds.
    ASSERT_TRUE(writer->close().ok());
    EXPECT_EQ(writer->write(table).error().display(), "The Parquet file is already closed");
}

TEST(ParquetWriter, EmptyTableAndUnsupportedColumn) {
    auto bytes = write_parquet(scalar_table(0));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(read_back(*bytes), nlohmann::json::array());

    RecordBatch b;
    Field f;
    f.name = "s";
    f.type.id = TypeId::Struct;
    b.schema = {f};
    b.columns.resize(1);
    b.columns[0].type = f.type;
    // The struct column has neither children nor values, so the error comes from its type alone,
    // even with nothing to write.
    auto bad = write_parquet(b);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().display().find("Cannot write"), std::string::npos);
}

// DuckDB reads what we wrote: types by its own names, values exactly.
TEST(ParquetWriter, DuckDBReadsOurFiles) {
    std::string oracle = testing::source_dir() + "/tests/oracle";
    if (!std::filesystem::exists(oracle + "/node_modules/@duckdb/node-api"))
        GTEST_SKIP() << "tests/oracle/node_modules is missing; run scripts/setup (npm ci in tests/oracle)";
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("velmora-parquet-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Table {
        const char* file;
        RecordBatch batch;
        std::vector<std::string> types;
    };
    std::vector<Table> tables = {
        {"scalar.parquet", scalar_table(2000), {"VARCHAR", "VARCHAR", "UBIGINT", "DOUBLE", "BIGINT"}},
        {"histogram.parquet", histogram_table(800),
         {"VARCHAR", "VARCHAR", "UBIGINT", "DOUBLE[]", "UBIGINT[]", "BIGINT"}},
        {"mixed.parquet", mixed_table(300),
         {"BOOLEAN", "TINYINT", "USMALLINT", "UINTEGER", "FLOAT", "VARCHAR", "INTEGER[]"}},
    };
    // DuckDB's reading of a file's bytes: its types and rows.
    auto dump = [&](const std::string& file, const std::vector<uint8_t>& bytes) {
        auto path = dir / file;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before node opens the file. Each writer case reuses the file name and truncates the
        // earlier contents.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Runs inside the oracle directory so that the script and its node_modules are found, and
        // sends standard output to a .json file beside the Parquet file. Paths are in single
        // quotes, so one containing a single quote would break the command.
        std::string cmd = "cd '" + oracle + "' && node make_fixtures.mjs --dump '" + path.string() + "' > '" +
                          path.string() + ".json'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(path.string() + ".json");
        std::stringstream ss;
        ss << in.rdbuf();
        // If the command left no valid JSON, parse throws and the test ends as failed here.
        return nlohmann::json::parse(ss.str());
    };
    for (const auto& c : writer_cases()) {
        for (const Table& t : tables) {
            SCOPED_TRACE(std::string(c.name) + " " + t.file);
            auto bytes = write_parquet(t.batch, c.options);
            ASSERT_TRUE(bytes.ok());
            auto duck = dump(t.file, *bytes);
            ASSERT_EQ(duck["types"].size(), t.types.size());
            for (size_t i = 0; i < t.types.size(); ++i) {
                // Each entry of `types` is a pair, the column name first and DuckDB's type name
                // second, in schema order.
                EXPECT_EQ(duck["types"][i][0], t.batch.schema[i].name);
                EXPECT_EQ(duck["types"][i][1], t.types[i]);
            }
            auto ours = rows_json(t.batch);
            ASSERT_EQ(duck["rows"].size(), ours.size());
            for (size_t r = 0; r < ours.size(); ++r) ASSERT_EQ(duck["rows"][r], ours[r]) << "row " << r;
        }
    }
    // A table written in batches reads back in DuckDB as the batches' rows.
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(std::string(c.name) + " streamed");
        Streamed s = write_streamed(streamed_tables(), c.options);
        EXPECT_EQ(dump("streamed.parquet", s.bytes)["rows"], s.rows);
    }
    // Reached only when no ASSERT has returned early, so after such a failure the files stay in
    // the temporary directory.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::formats
