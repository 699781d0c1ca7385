#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cloud/ingest_replies.hpp"
#include "sync_state/inflight_batch.hpp"
#include "support/inflight_batch_of.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using InflightBatchFile = testing::TestDirTest;

InflightBatch sample(bool confirmed) {
    InflightBatch b;
    b.storage_key = "sk";
    b.scalar_chunks = 2;
    b.histogram_records = 1;
    b.confirmed = confirmed;
    b.body = Json::object();
    b.body["run_id"] = "r1";
    b.body["generation"] = 3;
    b.body["datapoints_tsv"] = "sk\ta\t1\t1.000000\t2.000\n";
    b.body["datapoints_batch_id"] = "ingest:datapoints_raw:00";
    b.body["histograms_tsv"] = "sk\th\t1\t[0.0,1.0]\t[1]\t2.000\n";
    b.body["histograms_batch_id"] = "ingest:histograms_raw:00";
    return b;
}

TEST_F(InflightBatchFile, RoundTripsByteForByteAndAnEmptyListRemovesTheFile) {
    const auto path = dir_ / ".velmora-inflight-batches.json";
    const auto run_dir = *HeldFolder::open(dir_);
    InflightBatches batches{"r1", {sample(true), sample(false)}};
    ASSERT_TRUE(write_inflight_batches(run_dir, batches).ok());
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    auto read = read_inflight_batches(run_dir);
    ASSERT_TRUE(read.ok()) << read.error().display();
    ASSERT_TRUE(read->has_value());
    const auto& got = **read;
    EXPECT_EQ(got.run_id, "r1");
    ASSERT_EQ(got.batches.size(), 2u);
    EXPECT_TRUE(got.batches[0].confirmed);
    EXPECT_FALSE(got.batches[1].confirmed);
    EXPECT_EQ(got.batches[1].scalar_chunks, 2u);
    EXPECT_EQ(json_compact(got.batches[1].body), json_compact(batches.batches[1].body));
    EXPECT_EQ(got.batches[1].datapoints_tsv(), "sk\ta\t1\t1.000000\t2.000\n");

    ASSERT_TRUE(write_inflight_batches(run_dir, InflightBatches{"r1", {}}).ok());
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(write_inflight_batches(run_dir, InflightBatches{"r1", {}}).ok());
    auto none = read_inflight_batches(run_dir);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// The last body given as its text (the one about to be posted) makes the
// same file, byte for byte, for one batch or behind others.
TEST_F(InflightBatchFile, LastBodyGivenAsTextWritesTheSameFile) {
    const auto path = dir_ / kInflightBatchesFileName;
    const auto run_dir = *HeldFolder::open(dir_);
    for (auto batches : {InflightBatches{"r1", {sample(false)}},
                         InflightBatches{"r\"1", {sample(true), sample(true), sample(false)}}}) {
        const std::string whole = json_compact(inflight_batches_to_json(batches));
        const std::string body = json_compact(batches.batches.back().body);
        batches.batches.back().body = Json();  // the text stands for it
        EXPECT_EQ(inflight_batches_text(batches, body), whole);
        ASSERT_TRUE(write_inflight_batches(run_dir, batches, body).ok());
        EXPECT_EQ(testing::file_text(path), whole);
    }
}

// A run's first batch in flight goes straight to the file's name where
// nothing is there; whatever stands there by then meets the rule of any
// later write: a link is itself replaced, never what it leads to, and a
// name that shares its file with another is refused, leaving both as they
// were. Nothing is left beside.
TEST_F(InflightBatchFile, FirstBatchTakesTheNameOrMeetsWhatAppearedThereAsAnyWrite) {
    const auto path = dir_ / kInflightBatchesFileName;
    const auto other = dir_ / "other";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* refused;  // the end of the error, or none
    };
    const Case cases[] = {
        {"nothing", [] {}, nullptr},
        {"an earlier file", [&] { std::ofstream(path) << "{}"; }, nullptr},
        {"a link", [&] { fs::create_symlink(other, path); }, nullptr},
        {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", path); }, nullptr},
        {"a second name of another file", [&] { fs::create_hard_link(other, path); }, "it has 2 links"},
    };
    InflightBatches batches{"r1", {sample(false)}};
    const std::string body = json_compact(batches.batches.back().body);
    batches.batches.back().body = Json();
    const std::string whole = inflight_batches_text(batches, body);
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(other) << "theirs";
        c.plant();
        const auto run_dir = *HeldFolder::open(dir_);
        auto written = write_inflight_batches(run_dir, batches, body);
        if (c.refused) {
            ASSERT_FALSE(written.ok()) << c.what;
            EXPECT_TRUE(written.error().display().ends_with(c.refused)) << c.what << ": " << written.error().display();
            EXPECT_EQ(testing::file_text(path), "theirs") << c.what;
        } else {
            ASSERT_TRUE(written.ok()) << c.what << ": " << written.error().display();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.what;
            EXPECT_EQ(fs::hard_link_count(path), 1u) << c.what;
            EXPECT_EQ(testing::file_text(path), whole) << c.what;
            EXPECT_EQ((fs::status(path).permissions() & (fs::perms::group_write | fs::perms::others_write)),
                      fs::perms::none)
                << c.what;
        }
        EXPECT_EQ(testing::file_text(other), "theirs") << c.what;
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++names;
        EXPECT_EQ(names, 2u) << c.what << ": nothing left beside";
    }
}

TEST_F(InflightBatchFile, DamagedFileIsAnErrorNamingThePath) {
    const auto path = dir_ / kInflightBatchesFileName;
    const auto run_dir = *HeldFolder::open(dir_);
    std::ofstream(path) << R"({"run_id":"r1","batches":[{"storage_key":"k"}]})";
    auto read = read_inflight_batches(run_dir);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().display().find("Failed to parse inflight batches"), std::string::npos);
    EXPECT_NE(read.error().display().find("scalar_chunks"), std::string::npos);
    std::ofstream(path) << "{not json";
    EXPECT_FALSE(read_inflight_batches(run_dir).ok());
}

// What the file hands on is the run's own: each change below makes one
// entry fail, and the file with it; the batch as a replayer writes it, in
// its short form, or as a replay's entry, passes.
TEST(InflightBatchesOfRun, EveryEntryIsTheRunsOwn) {
    using testing::inflight_batch_of;
    const std::string rows = "sk\ta\t1\t1.000000\t2.000\nsk\ta\t2\t1.000000\t3.000\n";
    const std::string hists = "sk\th\t1\t[0.0,1.0]\t[1]\t2.000\n";
    auto set = [](const char* member, Json value) {
        return [member, value](InflightBatch& b) { b.body[member] = value; };
    };
    auto drop = [](const char* member) { return [member](InflightBatch& b) { b.body.erase(member); }; };
    struct Case {
        const char* what;
        std::function<void(InflightBatch&)> change;
        bool passes;
    };
    const std::vector<Case> cases{
        {"as written", [](InflightBatch&) {}, true},
        {"scalar rows only", [&](InflightBatch& b) { b = inflight_batch_of("sk", rows); }, true},
        {"no scalar rows", [&](InflightBatch& b) { b = inflight_batch_of("sk", "", hists); }, true},
        {"a newer storage key throughout", [&](InflightBatch& b) {
             b = inflight_batch_of("sk-2", "sk-2\ta\t1\t1.000000\t2.000\n");
         }, true},
        {"a last row without its line feed", [&](InflightBatch& b) {
             b = inflight_batch_of("sk", "sk\ta\t1\t1.000000\t2.000");
         }, true},
        {"another run", set("run_id", "beef0002"), false},
        {"no run", drop("run_id"), false},
        {"a row of another key", [&](InflightBatch& b) {
             b = inflight_batch_of("sk", rows + "sk2\ta\t3\t1.000000\t4.000\n");
         }, false},
        {"a histogram row of another key", [&](InflightBatch& b) {
             b = inflight_batch_of("sk", rows, "other\th\t1\t[0.0,1.0]\t[1]\t2.000\n");
         }, false},
        {"an empty row", [&](InflightBatch& b) { b = inflight_batch_of("sk", "\n" + rows); }, false},
        {"the key without its tab", [&](InflightBatch& b) { b = inflight_batch_of("sk", "sk a\n"); }, false},
        {"another key's ids", [&](InflightBatch& b) { b.storage_key = "sk-2"; }, false},
        {"a scalar id of other rows", set("datapoints_batch_id", ingest_batch_id("sk", "datapoints_raw", "x")), false},
        {"no scalar id", drop("datapoints_batch_id"), false},
        {"no scalar id, no rows", [&](InflightBatch& b) {
             b = inflight_batch_of("sk", "", hists);
             b.body.erase("datapoints_batch_id");
         }, false},
        {"scalar rows that are not text", set("datapoints_tsv", 5), false},
        {"a histogram id of other rows", set("histograms_batch_id", ingest_batch_id("sk", "histograms_raw", "")), false},
        {"histogram rows without their id", drop("histograms_batch_id"), false},
        {"a histogram id without rows", drop("histograms_tsv"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InflightBatch unconfirmed = inflight_batch_of("sk", rows, hists);
        c.change(unconfirmed);
        InflightBatch confirmed = inflight_batch_of("sk", rows, hists);
        confirmed.confirm();
        EXPECT_EQ(check_inflight_batches_of_run({"r1", {confirmed, unconfirmed}}, "r1").ok(), c.passes);
    }

    // A confirmed entry is not posted again: its first rows are checked,
    // for they find its rows in the log.
    InflightBatch replayed;
    replayed.add_replayed(inflight_batch_of("sk", rows, hists), {2, 1});
    EXPECT_TRUE(check_inflight_batches_of_run({"r1", {replayed}}, "r1").ok());
    for (const char* member : {"datapoints_first_line", "histograms_first_line"}) {
        for (Json line : {Json("other\ta\t1\t1.000000\t2.000\n"), Json(""), Json(3)}) {
            SCOPED_TRACE(std::string(member) + " " + json_compact(line));
            InflightBatch confirmed = inflight_batch_of("sk", rows, hists);
            confirmed.confirm();
            confirmed.body[member] = line;
            confirmed.body["run_id"] = "beef0002";  // never posted: not read
            const auto checked = check_inflight_batches_of_run({"r1", {confirmed}}, "r1");
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().display(),
                      "batch 1 of 1: " + std::string(member) + " does not start with the storage key and a tab");
        }
    }
}

TEST(RecordsCoveredBy, FindsExactlyTheRecordsABatchCarried) {
    const std::vector<std::string> records = {"a\n", "", "b\nc\n", "d\n"};
    auto render = [&](std::size_t i, std::string& out) { out += records[i]; };
    EXPECT_EQ(records_covered_by("a\nb\nc\n", records.size(), render), 3u);
    EXPECT_EQ(records_covered_by("a\n", records.size(), render), 1u);
    EXPECT_EQ(records_covered_by("", records.size(), render), 0u);
    EXPECT_EQ(records_covered_by("a\nb\nc\nd\n", records.size(), render), 4u);
    // The log no longer starts with the batch (compacted after it landed).
    EXPECT_EQ(records_covered_by("x\n", records.size(), render), std::nullopt);
    // A batch that ends inside a record cannot be the records' own cut.
    EXPECT_EQ(records_covered_by("a\nb\n", records.size(), render), std::nullopt);
    // More text than the records hold: a log that lost its tail still
    // starts with the batch, which carries the rest.
    EXPECT_EQ(records_covered_by("a\nb\nc\nd\ne\n", records.size(), render), 4u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(ConfirmedBatch, ShortFormStillRecognisesItsRowsByLengthAndBatchId) {
    InflightBatch b = sample(false);
    const std::string rows = "sk\ta\t1\t1.000000\t2.000\n";
    b.body["datapoints_tsv"] = rows;
    b.body["datapoints_batch_id"] = ingest_batch_id("sk", "datapoints_raw", rows);
    b.body.erase("histograms_tsv");
    b.body.erase("histograms_batch_id");
    b.confirm();
    EXPECT_TRUE(b.confirmed);
    EXPECT_FALSE(b.body.contains("datapoints_tsv"));
    EXPECT_EQ(b.body.at("datapoints_bytes"), rows.size());

    const std::vector<std::string> log = {"", "sk\ta\t1\t1.000000\t2.000\n", "sk\ta\t2\t2.000000\t3.000\n"};
    auto render = [&](std::size_t i, std::string& out) { out += log[i]; };
    EXPECT_EQ(batch_records_covered(b, BatchTable::Datapoints, log.size(), render), 2u);
    EXPECT_EQ(batch_records_covered(b, BatchTable::Histograms, log.size(), render), 0u);
    // Same length, other rows: not this batch's.
    const std::vector<std::string> other = {"sk\ta\t9\t1.000000\t2.000\n"};
    auto render_other = [&](std::size_t i, std::string& out) { out += other[i]; };
    EXPECT_EQ(batch_records_covered(b, BatchTable::Datapoints, other.size(), render_other), std::nullopt);
}

// A machine crash can cut the log inside a batch the service confirmed:
// the rows left are still that batch's and must not go out again, while a
// log compacted past the batch starts with rows it never carried.
TEST(ConfirmedBatch, ShortFormCoversALogThatLostItsTailInsideTheBatch) {
    InflightBatch b = sample(false);
    const std::string rows = "sk\tw\t3\t1\n" "sk\tw\t10\t2\n" "sk\tw\t17\t3\n";
    b.body["histograms_tsv"] = rows;
    b.body["histograms_batch_id"] = ingest_batch_id("sk", "histograms_raw", rows);
    b.body.erase("datapoints_tsv");
    b.body.erase("datapoints_batch_id");
    b.confirm();
    EXPECT_EQ(b.body.at("histograms_first_line"), "sk\tw\t3\t1\n");

    struct Case {
        const char* what;
        std::vector<std::string> log;
        std::optional<std::size_t> covered;
    };
    const Case cases[] = {
        {"log ends inside the batch", {"sk\tw\t3\t1\n", "sk\tw\t10\t2\n"}, 2u},
        {"log holds the whole batch and more", {"sk\tw\t3\t1\n", "sk\tw\t10\t2\n", "sk\tw\t17\t3\n",
                                                 "sk\tw\t24\t4\n"}, 3u},
        {"log compacted past the batch", {"sk\tw\t24\t4\n"}, std::nullopt},
        {"empty log", {}, 0u},
    };
    for (const auto& c : cases) {
        auto render = [&](std::size_t i, std::string& out) { out += c.log[i]; };
        EXPECT_EQ(batch_records_covered(b, BatchTable::Histograms, c.log.size(), render), c.covered) << c.what;
    }
    // A short form written before first rows were kept cannot tell: it
    // sends the rows again rather than risk dropping others.
    b.body.erase("histograms_first_line");
    const std::vector<std::string> cut = {"sk\tw\t3\t1\n"};
    auto render_cut = [&](std::size_t i, std::string& out) { out += cut[i]; };
    EXPECT_EQ(batch_records_covered(b, BatchTable::Histograms, cut.size(), render_cut), std::nullopt);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The log may hold rows no batch carried in front of a batch (an earlier
// run state's), and may have lost its tail inside one.
TEST(FindBatchRecords, LooksForTheBatchBehindOtherRows) {
    const std::string rows = "sk\ta\t3\t1\n" "sk\ta\t4\t2\n";
    InflightBatch full = sample(false);
    full.body["datapoints_tsv"] = rows;
    full.body["datapoints_batch_id"] = ingest_batch_id("sk", "datapoints_raw", rows);
    full.body.erase("histograms_tsv");
    full.body.erase("histograms_batch_id");
    InflightBatch confirmed = full;
    confirmed.confirm();

    struct Case {
        const char* what;
        std::vector<std::string> log;
        std::size_t from;
        std::optional<std::size_t> start, count;
    };
    const Case cases[] = {
        {"at the front", {"sk\ta\t3\t1\n", "sk\ta\t4\t2\n", "sk\ta\t5\t3\n"}, 0, 0u, 2u},
        {"behind an earlier state's rows", {"sk\ta\t1\t0\n", "", "sk\ta\t3\t1\n", "sk\ta\t4\t2\n"}, 0, 2u, 2u},
        {"only looked for from `from` on", {"sk\ta\t3\t1\n", "sk\ta\t4\t2\n", "x\n", "sk\ta\t3\t1\n",
                                            "sk\ta\t4\t2\n"}, 1, 3u, 2u},
        {"log lost its tail inside it", {"sk\ta\t1\t0\n", "sk\ta\t3\t1\n"}, 0, 1u, 1u},
        {"compacted away", {"sk\ta\t5\t3\n"}, 0, std::nullopt, std::nullopt},
        {"first row alone, then other rows", {"sk\ta\t3\t1\n", "sk\ta\t9\t2\n"}, 0, std::nullopt, std::nullopt},
        {"empty log", {}, 0, std::nullopt, std::nullopt},
    };
    for (const InflightBatch* b : {&full, &confirmed}) {
        for (const auto& c : cases) {
            auto render = [&](std::size_t i, std::string& out) { out += c.log[i]; };
            auto span = find_batch_records(*b, BatchTable::Datapoints, c.from, c.log.size(), render);
            const char* form = b->confirmed ? "short form" : "full form";
            ASSERT_EQ(span.has_value(), c.start.has_value()) << c.what << ", " << form;
            if (!span) continue;
            EXPECT_EQ(span->start, *c.start) << c.what << ", " << form;
            EXPECT_EQ(span->count, *c.count) << c.what << ", " << form;
        }
        // A table the batch has no rows of is found, empty, where the search starts.
        const std::vector<std::string> log = {"sk\th\t1\n"};
        auto render = [&](std::size_t i, std::string& out) { out += log[i]; };
        auto none = find_batch_records(*b, BatchTable::Histograms, 1, log.size(), render);
        ASSERT_TRUE(none.has_value());
        EXPECT_EQ(none->start, 1u);
        EXPECT_EQ(none->count, 0u);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

InflightBatch batch_of(const std::string& scalar, const std::string& hist) {
    return testing::inflight_batch_of("sk", scalar, hist);
}

// A replay's confirmed batches are one entry: the records it carried, and
// for each table the short form of its last batch with rows there. The
// entry goes through the file unchanged.
TEST_F(InflightBatchFile, AReplaysConfirmedBatchesAreOneEntry) {
    InflightBatch entry;
    entry.add_replayed(batch_of("sk\ta\t1\n", "sk\th\t1\n"), {1, 1});
    entry.add_replayed(batch_of("sk\ta\t2\n", ""), {2, 1});
    EXPECT_TRUE(entry.confirmed);
    EXPECT_EQ(entry.body.at("datapoints_first_line"), "sk\ta\t2\n");
    EXPECT_EQ(entry.body.at("histograms_first_line"), "sk\th\t1\n");  // the last batch had none
    EXPECT_FALSE(entry.body.contains("datapoints_tsv"));

    const auto run_dir = *HeldFolder::open(dir_);
    InflightBatch out = batch_of("sk\ta\t3\n", "");
    ASSERT_TRUE(write_inflight_batches(run_dir, InflightBatches{"r1", {entry, out}}, json_compact(out.body)).ok());
    auto read = read_inflight_batches(run_dir);
    ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().display());
    const auto& got = (**read).batches;
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].replayed);
    EXPECT_EQ(got[0].replayed->scalar_records, 2u);
    EXPECT_EQ(got[0].replayed->histogram_records, 1u);
    EXPECT_FALSE(got[1].replayed);
    EXPECT_EQ(json_compact(got[0].body), json_compact(entry.body));

    // Only ever written confirmed.
    std::ofstream(dir_ / kInflightBatchesFileName)
        << R"({"run_id":"r1","batches":[{"storage_key":"sk","scalar_chunks":0,"histogram_records":0,)"
           R"("confirmed":false,"replayed":{"scalar_records":1,"histogram_records":0},"body":{}}]})";
    EXPECT_FALSE(read_inflight_batches(run_dir).ok());
}

// The entry's rows must end exactly where its count says: a log that holds
// them elsewhere, or other rows there, is not the log it was written for.
TEST(ReplayedRows, EndExactlyWhereTheCountSays) {
    InflightBatch entry;
    entry.add_replayed(batch_of("sk\ta\t1\n" "sk\ta\t2\n", ""), {2, 0});
    entry.add_replayed(batch_of("sk\ta\t3\n" "sk\ta\t4\n", ""), {5, 0});  // a record without rows between
    struct Case {
        const char* what;
        std::vector<std::string> log;
        std::size_t end;
        bool found;
    };
    const Case cases[] = {
        {"ends there", {"sk\ta\t1\n", "sk\ta\t2\n", "sk\ta\t3\n", "", "sk\ta\t4\n", "sk\ta\t5\n"}, 5, true},
        {"ends one later", {"sk\ta\t1\n", "sk\ta\t2\n", "sk\ta\t0\n", "sk\ta\t3\n", "sk\ta\t4\n"}, 4, false},
        {"other rows of the same length", {"sk\ta\t1\n", "sk\ta\t2\n", "sk\ta\t7\n", "", "sk\ta\t4\n"}, 5, false},
        {"compacted away", {"sk\ta\t5\n", "sk\ta\t6\n"}, 2, false},
    };
    for (const auto& c : cases) {
        auto render = [&](std::size_t i, std::string& out) { out += c.log[i]; };
        EXPECT_EQ(replay_entry_ends_at(entry, BatchTable::Datapoints, c.end, render), c.found) << c.what;
    }
    auto render = [&](std::size_t, std::string& out) { out += "sk\th\t1\n"; };
    EXPECT_FALSE(replay_entry_ends_at(entry, BatchTable::Histograms, 1, render));  // it carried none
}

// However many records an entry's last batch carried, it is found, reading
// the records before its end twice, in ascending order.
TEST(ReplayedRows, AnEntryOfAnyLengthIsFoundInTwoForwardPasses) {
    std::vector<std::string> log;
    for (int step = 0; step < 5000; ++step) log.push_back("sk\ta\t" + std::to_string(step) + "\n");
    std::string rows;
    for (int step = 400; step < 5000; ++step) rows += log[step];
    InflightBatch entry;
    entry.add_replayed(batch_of(rows, ""), {5000, 0});
    for (const auto& [end, found] : {std::pair{std::size_t{5000}, true}, std::pair{std::size_t{4999}, false}}) {
        std::size_t passes = 0, last = 0;
        auto render = [&](std::size_t i, std::string& out) {
            if (i == 0) ++passes;
            else EXPECT_EQ(i, last + 1);
            last = i;
            out += log[i];
        };
        EXPECT_EQ(replay_entry_ends_at(entry, BatchTable::Datapoints, end, render), found) << end;
        EXPECT_LE(passes, 2u);
    }
}

}  // namespace
}  // namespace velmora
