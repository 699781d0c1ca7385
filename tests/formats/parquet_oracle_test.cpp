// Every value our reader returns for the DuckDB-written fixtures must equal
// DuckDB's own reading of the same file (committed beside each fixture by
// tests/oracle/make_fixtures.mjs).

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "formats/parquet_reader.hpp"
#include "formats/parquet_test_support.hpp"
#include "support/file_source.hpp"

namespace velmora::formats {
namespace {

using testing::cell_json;
using testing::duck_type;

std::string fixture(const std::string& name) { return testing::source_dir() + "/tests/formats/fixtures/" + name; }

nlohmann::json load_json(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
}

bool ignored_type(TypeId id) {
    // Recognised but not decoded into values the conversion uses.
    return id == TypeId::Timestamp || id == TypeId::Decimal || id == TypeId::Date32;
}

// Reads the file with our reader in batches of `batch` rows and compares
// every cell and every column type with DuckDB's reading.
void expect_matches_duckdb(const std::string& file, const std::string& expect_file, int64_t batch) {
    SCOPED_TRACE(file);
    auto src = velmora::testing::open_file_source(fixture(file));
    ASSERT_TRUE(src.ok()) << src.error().display();
    ReadOptions opt;
    opt.batch_size = batch;
    auto batches = read_parquet_batches(*src, opt);
    ASSERT_TRUE(batches.ok()) << batches.error().display();
    nlohmann::json expect = load_json(fixture(expect_file));

    auto file_meta = ParquetFile::open(*velmora::testing::open_file_source(fixture(file)));
    ASSERT_TRUE(file_meta.ok());
    const auto& schema = (*file_meta)->schema();
    ASSERT_EQ(schema.size(), expect["types"].size());
    for (size_t c = 0; c < schema.size(); ++c) {
        EXPECT_EQ(schema[c].name, expect["types"][c][0].get<std::string>());
        std::string duck = expect["types"][c][1].get<std::string>();
        std::erase(duck, '"');
        if (ignored_type(schema[c].type.id)) {
            EXPECT_EQ(duck.substr(0, duck_type(schema[c].type).size()), duck_type(schema[c].type));
        } else {
            EXPECT_EQ(duck_type(schema[c].type), duck) << schema[c].name;
        }
    }

    size_t row = 0;
    for (const RecordBatch& b : *batches) {
        EXPECT_LE(b.num_rows, batch);
        for (int64_t r = 0; r < b.num_rows; ++r, ++row) {
            ASSERT_LT(row, expect["rows"].size());
            const auto& want = expect["rows"][row];
            for (size_t c = 0; c < b.columns.size(); ++c) {
                const std::string& name = b.schema[c].name;
                if (ignored_type(b.schema[c].type.id)) {
                    // Values not decoded for use, but nulls must line up.
                    ASSERT_EQ(b.columns[c].is_null(r), want[name].is_null()) << "row " << row << " column " << name;
                    continue;
                }
                nlohmann::json got = cell_json(b.columns[c], r);
                nlohmann::json exp = want[name];
                if (b.schema[c].type.id == TypeId::Map && exp.is_object()) {
                    // Keys are rendered as JSON text on our side.
                    nlohmann::json fixed = nlohmann::json::object();
                    for (auto it = exp.begin(); it != exp.end(); ++it) fixed[nlohmann::json(it.key()).dump()] = it.value();
                    exp = fixed;
                }
                ASSERT_EQ(got, exp) << "row " << row << " column " << name;
            }
        }
    }
    EXPECT_EQ(row, expect["rows"].size());
}

class HistoryFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(HistoryFixture, EveryValueMatchesDuckDB) {
    // 30-row row groups: batches of 64 and 7 cut across them and through
    // pages; the default size reads the whole file at once.
    for (int64_t batch : {kDefaultBatchSize, int64_t(64), int64_t(7)})
        expect_matches_duckdb("history_" + GetParam() + ".parquet", "history.json", batch);
}

INSTANTIATE_TEST_SUITE_P(CodecsAndPageVersions, HistoryFixture,
                         ::testing::Values("uncompressed_v1", "uncompressed_v2", "snappy_v1", "snappy_v2",
                                           "gzip_v1", "gzip_v2", "zstd_v1", "zstd_v2", "lz4_raw_v1",
                                           "lz4_raw_v2", "brotli_v1", "brotli_v2"));

TEST(ParquetOracle, OtherShapesMatchDuckDB) {
    for (const char* name : {"many_strings", "empty", "tiny_groups"})
        for (int64_t batch : {kDefaultBatchSize, int64_t(3)})
            expect_matches_duckdb(std::string(name) + ".parquet", std::string(name) + ".json", batch);
}

TEST(ParquetOracle, HistogramStructKeepsNullStructApartFromNullChild) {
    auto batches = read_parquet_batches(*velmora::testing::open_file_source(fixture("history_zstd_v2.parquet")));
    ASSERT_TRUE(batches.ok()) << batches.error().display();
    const RecordBatch& b = batches->front();
    const Array* hist = b.column("hist");
    ASSERT_NE(hist, nullptr);
    size_t packed_index = 0;
    ASSERT_NE(find_child(hist->type, "packedBins", &packed_index), nullptr);
    const Array& packed = hist->children[packed_index];
    EXPECT_TRUE(hist->is_null(0));     // i % 11 == 0: the whole struct is null
    EXPECT_TRUE(hist->is_valid(1));    // i % 11 == 1: only packedBins is null
    EXPECT_TRUE(packed.is_null(1));
    EXPECT_TRUE(packed.is_valid(2));
    size_t count_index = 0;
    ASSERT_NE(find_child(packed.type, "count", &count_index), nullptr);
    const Array& count = packed.children[count_index];
    EXPECT_EQ(count.type.id, TypeId::List);
    auto [b2, e2] = count.list_range(2);
    EXPECT_EQ(e2 - b2, 3);
    EXPECT_EQ(packed.children[0].numeric_as_f64(2), 0.2);
}

TEST(ParquetOracle, OnlyRequestedColumnsAreDecoded) {
    auto file = ParquetFile::open(*velmora::testing::open_file_source(fixture("history_snappy_v1.parquet")));
    ASSERT_TRUE(file.ok());
    ReadOptions opt;
    opt.columns = std::vector<std::string>{"acc", "_step"};
    auto reader = (*file)->reader(opt);
    ASSERT_TRUE(reader.ok());
    auto b = (*reader)->next();
    ASSERT_TRUE(b.ok() && b->has_value());
    ASSERT_EQ((*b)->columns.size(), 2u);
    EXPECT_EQ((*b)->schema[0].name, "_step");  // file order is kept
    EXPECT_EQ((*b)->schema[1].name, "acc");
    opt.columns = std::vector<std::string>{"nope"};
    EXPECT_FALSE((*file)->reader(opt).ok());
}

// Every cell of a batch rendered as DuckDB renders it, row by row.
std::vector<nlohmann::json> batch_cells(const RecordBatch& b) {
    std::vector<nlohmann::json> rows;
    for (int64_t r = 0; r < b.num_rows; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (const Array& col : b.columns) row.push_back(cell_json(col, r));
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(ParquetOracle, ReusedBatchAndPageBuffersDecodeTheSameCells) {
    // One batch and one pool of page buffers carried from file to file, as a
    // long conversion reads history parts: whatever the buffers held before
    // (other columns, other lengths, nulls or none) must not leak into the
    // next file's values.
    const char* files[] = {"history_zstd_v1.parquet", "many_strings.parquet", "history_snappy_v2.parquet",
                           "tiny_groups.parquet",     "history_zstd_v1.parquet", "empty.parquet",
                           "history_gzip_v2.parquet"};
    for (int64_t size : {kDefaultBatchSize, int64_t(64), int64_t(7)}) {
        RecordBatch reused;
        ReadOptions shared;
        shared.batch_size = size;
        shared.buffers = std::make_shared<DecodeBuffers>();
        for (const char* name : files) {
            SCOPED_TRACE(std::string(name) + " in batches of " + std::to_string(size));
            ReadOptions fresh_opt;
            fresh_opt.batch_size = size;
            auto fresh = read_parquet_batches(*velmora::testing::open_file_source(fixture(name)), fresh_opt);
            ASSERT_TRUE(fresh.ok()) << fresh.error().display();
            auto file = ParquetFile::open(*velmora::testing::open_file_source(fixture(name)));
            ASSERT_TRUE(file.ok());
            auto reader = (*file)->reader(shared);
            ASSERT_TRUE(reader.ok());
            size_t k = 0;
            while (true) {
                auto more = (*reader)->next(reused);
                ASSERT_TRUE(more.ok()) << more.error().display();
                if (!*more) break;
                ASSERT_LT(k, fresh->size());
                ASSERT_EQ(reused.num_rows, (*fresh)[k].num_rows);
                ASSERT_EQ(batch_cells(reused), batch_cells((*fresh)[k])) << "batch " << k;
                ++k;
            }
            EXPECT_EQ(k, fresh->size());
            EXPECT_EQ(reused.num_rows, 0);
        }
    }
}

}  // namespace
}  // namespace velmora::formats
