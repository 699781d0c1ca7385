// The offline reports: the dry run's totals, method block and project
// table, the inspection of a history file's columns, and the estimate of an
// export without history.

#include <gtest/gtest.h>

#include "formats/parquet_writer.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/import_reports.hpp"
#include "import_wandb/history_parts.hpp"

namespace velmora {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

WandbImportRun run_of(const std::string& project, const std::string& id, std::vector<std::filesystem::path> files) {
    WandbImportRun r;
    r.project = project;
    r.name = id;
    r.run_id = id;
    r.history_files = testing::history_parts(files);
    return r;
}

std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

TEST(DryRun, MethodBlocksAndTheProjectTable) {
    const std::string long_name(31, 'p');
    std::vector<WandbImportRun> runs = {
        run_of(long_name, "a", {testing::history_fixture("history_0.parquet")}),
        run_of(std::string(30, 'q'), "b", {testing::history_fixture("history_4.parquet")}),
        run_of("other", "c", {}),
    };
    auto direct = lines_of(captured([&] { (void)print_import_dry_run(runs, "bulk", 20, true); }));
    EXPECT_EQ(direct[0], "Dry run \u2014 scanning 3 runs...");
    EXPECT_TRUE(has_line(direct, "  Method:         direct"));
    EXPECT_TRUE(has_line(direct, "  CF Worker calls: ~9 (3/run)"));
    EXPECT_TRUE(has_line(direct, "  ClickHouse inserts: ~6 (scalar + histogram)"));
    // Cut to 27 characters and "..." past 30; exactly 30 kept whole.
    auto starts = [&](const std::string& prefix) {
        return std::any_of(direct.begin(), direct.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(starts("  " + std::string(27, 'p') + "... "));
    EXPECT_TRUE(starts("  " + std::string(30, 'q') + " "));
    EXPECT_FALSE(starts("  " + std::string(28, 'p')));

    auto pipeline = lines_of(captured([&] { (void)print_import_dry_run(runs, "direct-rollup", 0, false); }));
    EXPECT_TRUE(has_line(pipeline, "  Method:         pipeline"));
    for (const auto& l : pipeline) EXPECT_FALSE(l.starts_with("  Est. time:"));
    for (const auto& l : pipeline) EXPECT_FALSE(l.starts_with("  Audio columns:"));
}

TEST(DryRun, OneProjectHasNoTable) {
    std::vector<WandbImportRun> runs = {run_of("p", "a", {testing::history_fixture("history_4.parquet")})};
    auto out = lines_of(captured([&] { (void)print_import_dry_run(runs, "pipeline", 4, false); }));
    EXPECT_FALSE(has_line(out, "  Top projects:"));
    EXPECT_TRUE(has_line(out, "  Batches:        0 scalar + 0 histogram"));
    EXPECT_TRUE(has_line(out, "  API calls:      ~2"));
}

TEST(Inspection, ColumnsOfTheFirstFileAndAnEmptyRun) {
    std::vector<WandbImportRun> runs = {run_of("p", "a", {testing::history_fixture("history_4.parquet")}),
                                        run_of("p", "b", {})};
    auto out = lines_of(captured([&] { (void)print_import_inspection(runs, 5); }));
    EXPECT_EQ(out[0], "Inspecting first 2 of 2 runs:");
    EXPECT_TRUE(has_line(out, "\u2500\u2500\u2500 wandb-a \u2500\u2500\u2500"));
    EXPECT_TRUE(has_line(out, "  Columns:  2 numeric, 0 histogram, 0 skipped"));
    EXPECT_TRUE(has_line(out, "  Parquet:  0 files (0.0 MB)"));
    EXPECT_TRUE(has_line(out, "  Rows:     0 scalar, 0 histogram"));
    EXPECT_TRUE(has_line(out, "      \"run_id\": \"wandb-b\","));  // four blanks before two-blank JSON

    auto none = captured([&] { (void)print_import_inspection(runs, 0); });
    EXPECT_EQ(none, "Inspecting first 0 of 2 runs:\n\n");
}

class InspectionFolder : public testing::FolderTest {};

// A metric name is the export's text: the sample of the TSV shows its
// terminal controls (OSC 52, a C1 CSI), its reversal and its invisible
// characters as escapes, and keeps the tabs between the fields.
TEST_F(InspectionFolder, SampleTsvShowsMetricNamesWithoutObeyingThem) {
    const std::string name = "loss\x1b]52;c;ZXZpbA==\x07\xe2\x80\xae" "gpj.exe\xc2\x9b" "2J\xe2\x80\x8b";
    const std::string shown = "loss\\x1b]52;c;ZXZpbA==\\x07\\u{202e}gpj.exe\\x9b2J\\u{200b}";
    std::vector<formats::Field> schema = {{"_step", {formats::TypeId::Int64, 0, {}}, true},
                                          {name, {formats::TypeId::Float64, 0, {}}, true}};
    std::string bytes;
    auto writer = formats::ParquetWriter::open(schema, [&](std::string_view piece) {
        bytes.append(piece);
        return ok_status();
    });
    ASSERT_TRUE(writer.ok()) << writer.error().display();
    formats::RecordBatch batch;
    batch.schema = schema;
    batch.num_rows = 2;
    batch.columns = {formats::primitive_array(formats::TypeId::Int64, std::vector<std::int64_t>{0, 1}),
                     formats::primitive_array(formats::TypeId::Float64, std::vector<double>{0.5, 0.25})};
    ASSERT_TRUE(writer->write(batch).ok());
    ASSERT_TRUE(writer->close().ok());
    const auto file = write("history_0.parquet", bytes);

    std::vector<WandbImportRun> runs = {run_of("p", "a", {file})};
    const std::string text = captured([&] { (void)print_import_inspection(runs, 1); });
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    const auto out = lines_of(text);
    const auto sample = std::find(out.begin(), out.end(), "  Sample TSV (first 10 rows):");
    ASSERT_NE(sample, out.end()) << text;
    ASSERT_LT(sample + 1, out.end());
    EXPECT_TRUE(sample[1].starts_with("    ")) << sample[1];
    EXPECT_NE(sample[1].find("\t" + shown + "\t"), std::string::npos) << sample[1];
}

TEST(Estimate, AnExportWithoutHistoryPrintsZeros) {
    auto out = lines_of(captured([&] { (void)estimate_import_size({run_of("p", "a", {})}); }));
    EXPECT_TRUE(has_line(out, "  Parquet files:  0 (0.0 GB)"));
    EXPECT_TRUE(has_line(out, "  Est. scalar rows:    0"));
    EXPECT_TRUE(has_line(out, "     5x compression: 0.0 GB"));
    EXPECT_TRUE(has_line(out, "    concurrency 200: 0 min (0s)"));
}

}  // namespace
}  // namespace velmora
