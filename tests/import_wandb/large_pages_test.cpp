// Files whose pages are large by nature, written by DuckDB (its defaults
// with a 51 MB page of texts, a row group of 7M rows, a 64.8 MB dictionary,
// 200 dense columns), read as the conversions read history: every value
// comes back as written, however the pages are held.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/history_parts.hpp"
#include "import_wandb/history_walk.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

class LargePages : public testing::FolderTest {};

// The text tests/oracle/make_page_guards.mjs writes: `n` as eight digits,
// `times` times.
std::string digits(int64_t n, int times) {
    char eight[16];
    std::snprintf(eight, sizeof eight, "%08lld", static_cast<long long>(n));
    std::string s;
    for (int i = 0; i < times; ++i) s += eight;
    return s;
}

TEST_F(LargePages, EveryValueReadsAsDuckDBWroteIt) {
    const std::string make = "node " + testing::source_dir() + "/tests/oracle/make_page_guards.mjs " + dir_.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    struct Shape {
        const char* file;
        int64_t rows;
        int columns;
    };
    for (const Shape& shape : {Shape{"texts.parquet", 245760, 3}, Shape{"long.parquet", 7000000, 2},
                               Shape{"dict.parquet", 1000000, 3}, Shape{"dense.parquet", 20000, 202}}) {
        SCOPED_TRACE(shape.file);
        {
            int64_t row = 0;
            std::string failure;
            auto check = [&](const formats::RecordBatch& batch, const fs::path&) -> Status {
                if (int(batch.columns.size()) != shape.columns) return Error::msg("columns differ");
                for (int64_t r = 0; r < batch.num_rows && failure.empty(); ++r) {
                    const int64_t i = row + r;
                    auto wrong = [&](const std::string& what) { failure = what + " at row " + std::to_string(i); };
                    if (batch.columns[0].value<int64_t>(r) != i) wrong("_step");
                    if (batch.columns[1].value<double>(r) != double(i) / 4) wrong("loss");
                    const formats::Field& third = batch.schema.size() > 2 ? batch.schema[2] : batch.schema[0];
                    if (third.name == "note" && batch.columns[2].bytes(r) != digits(i, 52)) wrong("note");
                    if (third.name == "tag" && batch.columns[2].bytes(r) != digits(i % 200000, 40)) wrong("tag");
                    if (third.name == "m000")
                        for (int k = 0; k < 200; ++k)
                            if (batch.columns[size_t(2 + k)].value<double>(r) != double(i) + double(k) / 8)
                                wrong("m" + std::to_string(k));
                }
                row += batch.num_rows;
                return ok_status();
            };
            // As the conversions read: numeric columns packed.
            Status s = history::for_each_batch(testing::history_parts({dir_ / shape.file}), check,
                                               history::BatchShape::Packed);
            ASSERT_TRUE(s.ok()) << s.error().display();
            EXPECT_EQ(failure, "");
            EXPECT_EQ(row, shape.rows);
        }
    }
}

}  // namespace
}  // namespace velmora
