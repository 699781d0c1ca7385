/*
 * Checks that two ways of writing a replay file and two ways of reading it agree. The writer that
 * takes rows in parts must give the same bytes as the one that writes a whole struct. The line
 * reader, run with two thresholds, must give the same fields and accept the same files as the
 * whole-file reader. read_lines drains the line reader into a ReadBack, so that both runs can be
 * compared field by field.
 */
#include "sync_state/histogram_replay_file.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "sync_state/state_files.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class HistogramReplayFile : public testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        path_ = dir_ / kName;
    }

    // The stream is a temporary, so it is flushed and closed when the statement ends, before a
    // reader opens the path.
    void write(const std::string& text) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
    std::string text() const { return testing::file_text(path_); }

    HeldFolder run() const { return *HeldFolder::open(dir_); }
    static constexpr const char* kName = ".velmora-pending-histograms-committed.json";
    fs::path path_;
};

// What one pass of the line reader gave. ok starts false and is set only after the last line, so a
// pass that stops early counts as failed even if some fields are already filled.
struct ReadBack {
    bool ok = false;
    std::string run_id, rows;
    Json snapshot;
    std::uint32_t generation = 0;
    std::optional<BatchLimits> batch_limits;
    bool batch_limits_unreadable = false;
    bool wal_truncated = false;
    std::size_t lines = 0;
};

// Gives the limits as a plain vector that EXPECT_EQ can compare and print. Absent limits stay
// nullopt, so they differ from limits that are all zero.
std::optional<std::vector<std::uint64_t>> fields_of(const std::optional<BatchLimits>& l) {
    if (!l) return std::nullopt;
    return std::vector<std::uint64_t>{l->max_batch_rows, l->max_batch_bytes, l->max_histogram_points,
                                      l->max_histogram_bytes};
}

// whole_up_to goes straight to open: 0 makes it read in pieces, kReadWholeUpTo lets small files be
// read whole. A failed open and a missing file both come back with ok false, so a test that must
// tell them apart calls open itself.
ReadBack read_lines(const HeldFolder& folder, const fs::path& name, std::uint64_t whole_up_to) {
    ReadBack out;
    auto opened = HistogramReplayLines::open(folder, name, whole_up_to);
    if (!opened || !*opened) return out;
    auto& r = **opened;
    out.run_id = r.run_id();
    out.snapshot = r.snapshot();
    out.generation = r.generation();
    out.batch_limits = r.batch_limits();
    out.batch_limits_unreadable = r.batch_limits_unreadable();
    out.wal_truncated = r.wal_truncated();
    out.lines = r.line_count();
    std::size_t seen = 0;
    while (true) {
        auto line = r.next_line();
        // An error ends the pass with ok still false; an empty optional is the normal end of the
        // rows.
        if (!line) return out;
        if (!*line) break;
        out.rows += **line;
        ++seen;
    }
    // The count announced by line_count before reading must equal the lines handed out.
    out.ok = seen == out.lines;
    return out;
}

TEST_F(HistogramReplayFile, WrittenInPartsItIsTheFileWrittenWhole) {
    PendingHistogramReplay whole;
    // The quote here, like the one in the snapshot's name and the tabs and line feeds in the rows,
    // has to be escaped in JSON, so both writers must escape alike for the bytes to match.
    whole.run_id = "r\"1";
    whole.histograms_tsv = "sk\th\t1\t[0.0,1.0]\t[2]\t1.000\n" "sk\th\u00e9\t2\t[0.0,1.0]\t[3]\t2.000\n";
    whole.snapshot = Json::parse(R"({"run_id":"r1","current_step":2,"name":"a\"b"})");
    whole.generation = 7;
    std::string expected;
    const std::optional<BatchLimits> limit_cases[] = {std::nullopt, BatchLimits{7, 700, 3, 300}};
    // Runs four combinations, limits absent or set with wal_truncated true or false. After the
    // loops, expected holds the last file: limits set, wal_truncated false.
    for (const auto& limits : limit_cases) {
    for (bool wal_truncated : {true, false}) {
        whole.wal_truncated = wal_truncated;
        whole.batch_limits = limits;
        ASSERT_TRUE(write_pending_histogram_replay(run(), kName, whole).ok());
        expected = text();

        auto w = HistogramReplayWriter::open(run(), kName, whole.run_id);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->append_lines("sk\th\t1\t[0.0,1.0]\t[2]\t1.000\n").ok());
        // An empty part must leave no trace between the two rows.
        ASSERT_TRUE(w->append_lines("").ok());
        ASSERT_TRUE(w->append_lines("sk\th\u00e9\t2\t[0.0,1.0]\t[3]\t2.000\n").ok());
        ASSERT_TRUE(w->finish(whole.snapshot, 7, limits, wal_truncated).ok());
        EXPECT_EQ(text(), expected);
        if (limits) {
            EXPECT_NE(expected.find(R"("generation":7,"batch_limits":{"rows":7,"bytes":700,"histogram_points":3,)"
                                    R"("histogram_bytes":300})"),
                      std::string::npos);
        }
        EXPECT_FALSE(fs::exists(dir_ / ".velmora-pending-histograms-committed.json.tmp"));
    }
    }

    // Abandoned before it is finished, it leaves the target as it was.
    {
        // The block ends the writer's life before the checks below, which need its temporary file
        // gone.
        auto dropped = HistogramReplayWriter::open(run(), kName, "other");
        ASSERT_TRUE(dropped.ok());
        ASSERT_TRUE(dropped->append_lines("x\n").ok());
    }
    EXPECT_EQ(text(), expected);
    EXPECT_FALSE(fs::exists(dir_ / ".velmora-pending-histograms-committed.json.tmp"));
}

// Read a piece at a time (a threshold of 0) or whole, a file gives what the
// whole-file reader gives, and fails where it fails.
TEST_F(HistogramReplayFile, ReadInPiecesItReadsAsTheWholeFileReads) {
    // head stops inside the rows string and tail starts with the quote that closes it, so what a
    // case puts between them is the escaped rows text.
    const std::string head = R"({"run_id":"r1","histograms_tsv":")";
    const std::string tail = R"(","snapshot":{"current_step":3},"generation":5})";
    // The flag says whether the file must be readable. Malformed batch_limits, such as an array or
    // a histogram_bytes of -4, still leave it readable, but a wal_truncated of 1 does not. A
    // generation of 4294967296 fails because it is one more than 32 bits can hold.
    const std::vector<std::pair<std::string, bool>> cases{
        {head + R"(a\tb\n\u00e9\ud83d\ude00\/\"x\n)" + tail, true},
        {head + R"(last line without a line feed)" + tail, true},
        {head + tail, true},
        {head + "x\\n" + R"(","snapshot":1,"generation":2,"wal_truncated":true})", true},
        {head + "x\\n" + R"(","snapshot":1,"wal_truncated":false})", true},
        {head + "x\\n" + R"(","snapshot":1,"wal_truncated":1})", false},
        {head + "x\\n" + R"(","snapshot":1,"generation":2,"batch_limits":{"rows":1,"bytes":2,"histogram_points":3,"histogram_bytes":4},"wal_truncated":true})", true},
        {head + "x\\n" + R"(","snapshot":1,"batch_limits":{"rows":1,"bytes":2,"histogram_points":3}})", true},
        {head + "x\\n" + R"(","snapshot":1,"batch_limits":{"rows":1,"bytes":2,"histogram_points":3,"histogram_bytes":-4}})", true},
        {head + "x\\n" + R"(","snapshot":1,"batch_limits":[1,2,3,4]})", true},
        {head + R"(a\u000ab\n)" + tail + " \n", true},
        {R"({"snapshot":null,"run_id":"r1","histograms_tsv":"x\n"})", true},  // another layout: read whole
        {head + "x\\n" + R"(","snapshot":1,"histograms_tsv":"y"})", false},    // repeated key after the rows
        {head + "x\\n" + R"(","generation":1})", false},                        // no snapshot
        {head + "x\\n" + R"(","snapshot":1,"generation":4294967296})", false},
        {head + R"(bad \x escape)" + tail, false},
        {head + R"(lone \udc00 surrogate)" + tail, false},
        {head + R"(high \ud83d alone)" + tail, false},
        {head + "raw \t tab" + tail, false},
        {head + "bad \xc3\x28 utf8\\n" + tail, false},
        {head + "ok\\n" + R"(","snapshot":"\xff","generation":5})", false},
        {head + "cut short\\n", false},
        {head + "x" + tail + "x", false},
        {head + "x" + tail.substr(0, tail.size() - 1), false},
    };
    for (const auto& [file, valid] : cases) {
        SCOPED_TRACE(file);
        write(file);
        auto whole = read_pending_histogram_replay(run(), kName);
        // The whole-file reader is held to the flag first, since its result is the yardstick for
        // both passes below.
        ASSERT_EQ(whole.ok(), valid) << (whole.ok() ? "" : whole.error().display());
        const ReadBack pieces = read_lines(run(), kName, 0);
        const ReadBack small = read_lines(run(), kName, HistogramReplayLines::kReadWholeUpTo);
        EXPECT_EQ(pieces.ok, valid);
        EXPECT_EQ(small.ok, valid);
        // In a file that fails, rows may have been handed out before the fault was reached, so
        // only ok is compared.
        if (!valid) continue;
        for (const ReadBack* r : {&pieces, &small}) {
            EXPECT_EQ(r->run_id, (*whole)->run_id);
            EXPECT_EQ(r->rows, (*whole)->histograms_tsv);
            EXPECT_EQ(r->snapshot, (*whole)->snapshot);
            EXPECT_EQ(r->generation, (*whole)->generation);
            EXPECT_EQ(r->wal_truncated, (*whole)->wal_truncated);
            EXPECT_EQ(fields_of(r->batch_limits), fields_of((*whole)->batch_limits));
            EXPECT_EQ(r->batch_limits_unreadable, (*whole)->batch_limits_unreadable);
        }
    }
    fs::remove(path_);
    auto missing = HistogramReplayLines::open(run(), kName, 0);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace velmora
