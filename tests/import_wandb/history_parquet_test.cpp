// A long history converts into the bulk method's point tables with the
// memory of a row group, not of the history: the tables are written to
// their files as the history is read. Every point reads back from them,
// and a sink that fails ends the conversion with its error.

#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "basics/sha256.hpp"
#include "formats/parquet_reader.hpp"
#include "formats/parquet_writer.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "support/heap_usage.hpp"
#include "import_wandb/history_parts.hpp"
#include "support/file_source.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using formats::Array;
using formats::Field;
using formats::RecordBatch;
using formats::TypeId;

constexpr std::int64_t kRows = 100000;
constexpr int kColumns = 40;  // four million points
// What the conversion may hold at its peak beyond what the process held
// before: far less than the points take whole (about 28 bytes each in
// columns, more as rows of a table), whatever the length of the history.
constexpr std::size_t kHeapBound = std::size_t(64) << 20;

double value_of(std::int64_t step, int column) { return double(step) * 0.5 + column; }
double seconds_of(std::int64_t step) { return 1700000000.0 + double(step) * 0.25; }

// A W&B-style history of kRows rows: `_step`, `_timestamp` and kColumns
// dense DOUBLE columns, written in row groups of 10,000 rows.
void write_history(const fs::path& path) {
    std::vector<Field> schema = {{"_step", {TypeId::Int64, 0, {}}, true}, {"_timestamp", {TypeId::Float64, 0, {}}, true}};
    for (int c = 0; c < kColumns; ++c) schema.push_back({"m" + std::to_string(c), {TypeId::Float64, 0, {}}, true});
    std::ofstream out(path, std::ios::binary);
    auto writer = formats::ParquetWriter::open(schema, [&](std::string_view bytes) {
        out.write(bytes.data(), std::streamsize(bytes.size()));
        return ok_status();
    });
    ASSERT_TRUE(writer.ok()) << writer.error().display();
    for (std::int64_t r0 = 0; r0 < kRows; r0 += 10000) {
        std::vector<std::int64_t> steps;
        std::vector<double> times;
        for (std::int64_t r = r0; r < r0 + 10000; ++r) {
            steps.push_back(r);
            times.push_back(seconds_of(r));
        }
        RecordBatch b;
        b.schema = schema;
        b.num_rows = 10000;
        b.columns = {formats::primitive_array(TypeId::Int64, steps), formats::primitive_array(TypeId::Float64, times)};
        for (int c = 0; c < kColumns; ++c) {
            std::vector<double> values;
            for (std::int64_t r = r0; r < r0 + 10000; ++r) values.push_back(value_of(r, c));
            b.columns.push_back(formats::primitive_array(TypeId::Float64, values));
        }
        ASSERT_TRUE(writer->write(b).ok());
    }
    ASSERT_TRUE(writer->close().ok());
}

class HistoryParquet : public testing::FolderTest {};

TEST_F(HistoryParquet, LongHistoryHoldsARowGroupNotTheHistoryAndReadsBackWhole) {
    const fs::path file = dir_ / "history_0.parquet";
    write_history(file);
    const std::string run = "wandbimp_AbCdEfGhIjKlMnOpQrStUvWx";

    std::optional<Result<ConvertedHistory>> got;
    std::size_t peak = 0;
    {
        testing::HeapPeak heap;
        got.emplace(convert_history_to_parquet(run, testing::history_parts({file})));
        peak = heap.stop();
    }
    ASSERT_TRUE(got->ok()) << got->error().display();
    ConvertedHistory& tables = got->value();
    EXPECT_EQ(tables.scalar_rows, std::uint64_t(kRows) * kColumns);
    EXPECT_EQ(tables.histogram_rows, 0u);
    EXPECT_EQ(tables.max_step, kRows - 1);
    EXPECT_FALSE(tables.histogram_parquet);
    ASSERT_TRUE(tables.scalar_parquet);
    RecordProperty("peak_heap_bytes", std::to_string(peak));
    EXPECT_LT(peak, kHeapBound) << "peak heap over the start: " << peak;

    // The file is whole: many row groups, every (metric, step) once with
    // its value and time.
    auto source = testing::open_file_source(tables.scalar_parquet->reopen_path());
    ASSERT_TRUE(source.ok()) << source.error().display();
    EXPECT_EQ((*source)->size(), tables.scalar_parquet->size());
    auto parquet = formats::ParquetFile::open(*source);
    ASSERT_TRUE(parquet.ok()) << parquet.error().display();
    EXPECT_GT((*parquet)->metadata().row_groups.size(), 10u);
    auto reader = (*parquet)->reader();
    ASSERT_TRUE(reader.ok());
    std::vector<bool> seen(std::size_t(kRows) * kColumns, false);
    RecordBatch batch;
    std::int64_t point = 0;
    for (;;) {
        auto more = (*reader)->next(batch);
        ASSERT_TRUE(more.ok()) << more.error().display();
        if (!*more) break;
        for (std::int64_t r = 0; r < batch.num_rows; ++r, ++point) {
            ASSERT_EQ(batch.columns[0].bytes(r), run) << point;
            const std::string_view metric = batch.columns[1].bytes(r);
            ASSERT_EQ(metric.substr(0, 1), "m") << point;
            const int column = std::stoi(std::string(metric.substr(1)));
            const std::uint64_t step = batch.columns[2].value<std::uint64_t>(r);
            ASSERT_LT(step, std::uint64_t(kRows));
            ASSERT_EQ(batch.columns[3].value<double>(r), value_of(std::int64_t(step), column)) << point;
            ASSERT_EQ(batch.columns[4].value<std::int64_t>(r), std::llround(seconds_of(std::int64_t(step)) * 1000))
                << point;
            const std::size_t slot = std::size_t(step) * kColumns + std::size_t(column);
            ASSERT_FALSE(seen[slot]) << point;
            seen[slot] = true;
        }
    }
    EXPECT_EQ(point, kRows * kColumns);
}

// The scalar table's bytes, whole.
std::string scalar_table_sha256(const std::string& run, const std::vector<HistoryPart>& parts) {
    std::string bytes;
    formats::ByteSink into = [&](std::string_view b) {
        bytes.append(b);
        return ok_status();
    };
    formats::ByteSink ignore = [](std::string_view) { return ok_status(); };
    auto got = write_history_parquet(run, parts, into, ignore);
    if (!got.ok()) return got.error().display();
    return sha256_hex(bytes);
}

TEST_F(HistoryParquet, TablesAreTheBytesEarlierBuildsWrote) {
    // A bulk load's id carries the SHA-256 of its table: an import resumed
    // after an upgrade loads its rows twice if one byte moves. A long
    // history whose row groups are cut in the middle of a column, and parts
    // with every numeric type, nulls and names that need escaping; the
    // hashes are of the tables earlier builds wrote.
    const fs::path file = dir_ / "history_0.parquet";
    write_history(file);
    const std::string run = "wandbimp_AbCdEfGhIjKlMnOpQrStUvWx";
    EXPECT_EQ(scalar_table_sha256(run, testing::history_parts({file})),
              "8305c351e37aa69cef5b64c3ffc47b8c288d407554109f1a02a953358edbe4ee");
    EXPECT_EQ(scalar_table_sha256(run, testing::history_parts({testing::history_fixture("history_0.parquet")})),
              "04d10c8c0ada5fc88e4e1af4e600ac345387014293760ddbd3701d149ce57b1a");
    EXPECT_EQ(scalar_table_sha256(run, testing::history_parts({testing::history_fixture("history_2.parquet")})),
              "a4cca2bcfe16462b862287c39f62c09ec65dbd049605a3e298d3126278e07c14");
}

TEST_F(HistoryParquet, AFailingSinkEndsTheConversionWithItsError) {
    const auto files = testing::history_parts({testing::history_fixture("history_0.parquet")});
    int calls = 0;
    formats::ByteSink full = [&](std::string_view) -> Status {
        ++calls;
        return Error::msg("No space left on device");
    };
    formats::ByteSink ignore = [](std::string_view) { return ok_status(); };
    auto got = write_history_parquet("r", files, full, ignore);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "Failed to write parquet batch: No space left on device");
    EXPECT_EQ(calls, 1);

    // A table without points never reaches its sink.
    auto none = write_history_parquet("r", testing::history_parts({testing::history_fixture("history_4.parquet")}), full, full);
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora
