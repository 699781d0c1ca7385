// The per-run upload stages: the small text and config helpers, and what one
// run sends to the fake ingest service from each stored phase.

#include <gtest/gtest.h>

#include "cloud/ingest_replies.hpp"
#include "cloud/ingest_test_support.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/import_driver.hpp"
#include "import_wandb/import_reports.hpp"
#include "import_wandb/upload_stages.hpp"

namespace velmora {
namespace {
using testing::run_coro;

TEST(ReplaceTsvRunId, RewritesTheFirstColumnOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\tm\t1\t2\t3\n", "K\tm\t1\t2\t3\n"},
        {"a\tm\n\nb\tx", "K\tm\n\nK\tx"},          // empty line kept, no final line feed added
        {"no-tab\n", "K\n"},                        // a line without a tab becomes the id alone
        {"a\tv\r\n", "K\tv\r\n"},                   // a carriage return stays in the last column
        {"\n\n", "\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_tsv_run_id(c.in, "K"), c.out) << c.in;
}

TEST(StripWandbConfigKeys, DropsTopLevelWandbKeysOnly) {
    Json config = Json::parse(R"({"_wandb":1,"_wandbx":2,"_wand":3,"x_wandb":4,"lr":{"_wandb":5}})");
    EXPECT_EQ(json_compact(strip_wandb_config_keys(config)), R"({"_wand":3,"x_wandb":4,"lr":{"_wandb":5}})");
    EXPECT_EQ(strip_wandb_config_keys(Json(7)), Json(7));
}

TEST(ImportStage, StoredPhasesAndMethods) {
    EXPECT_EQ(parse_import_stage(std::nullopt), ImportStage::NotStarted);
    EXPECT_EQ(parse_import_stage("error"), ImportStage::NotStarted);
    EXPECT_EQ(parse_import_stage("Init"), ImportStage::NotStarted);
    EXPECT_EQ(parse_import_stage("histograms"), ImportStage::Histograms);
    EXPECT_EQ(parse_import_stage("finished"), ImportStage::Finished);
    EXPECT_EQ(parse_ingest_method("bulk"), IngestMethod::Bulk);
    EXPECT_EQ(parse_ingest_method("Bulk"), IngestMethod::Pipeline);
    EXPECT_EQ(parse_ingest_method("direct-rollup"), IngestMethod::Direct);
    EXPECT_EQ(parse_ingest_method("DIRECT"), IngestMethod::Pipeline);
}

TEST(FormatRowCount, Thresholds) {
    EXPECT_EQ(format_row_count(999), "999");
    EXPECT_EQ(format_row_count(1000), "1.0K");
    EXPECT_EQ(format_row_count(999999), "1000.0K");
    EXPECT_EQ(format_row_count(1500000), "1.5M");
    EXPECT_EQ(format_count_compact(0), "0");
}

// A request above the whole budget takes all of it rather than wait forever,
// and what a permit held is free again once it ends.
TEST(HistoryMemory, ARequestAboveTheBudgetTakesAllOfIt) {
    HistoryMemory memory(100);
    auto task = [&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> held;
        {
            SemaphorePermit all = co_await memory.reserve(1000);
            held.push_back(all.count());
        }
        SemaphorePermit some = co_await memory.reserve(60);
        SemaphorePermit rest = co_await memory.reserve(40);
        held.push_back(some.count() + rest.count());
        co_return held;
    };
    EXPECT_EQ(run_coro(task()), (std::vector<std::size_t>{100, 100}));
}

class UploadStages : public testing::IngestTest {
protected:
    void SetUp() override {
        IngestTest::SetUp();
        folder_.SetUp();
        checkpoint_ = *ImportCheckpoint::open(*HeldFolder::open(folder_.dir_), [](std::string_view) {});
    }
    void TearDown() override { folder_.TearDown(); }

    ConvertedRun run() const {
        ConvertedRun c;
        c.run.project = "proj";
        c.run.name = "Run one";
        c.run.run_id = "r1";
        c.run.entity = "ent";
        c.run.node_id = "node-1";
        c.run.config = Json::parse(R"({"lr":{"value":0.1},"_wandb":{"value":{"m":[{"1":"loss","5":1}]}}})");
        EXPECT_TRUE(c.history.scalars.append("x\tloss\t1\t0.5\t1.000\nx\tloss\t2\t0.25\t2.000\n").ok());
        EXPECT_TRUE(c.history.histograms.append("x\tw\t1\t[0,1]\t[3]\t1.000\n").ok());
        c.history.scalar_rows = 2;
        c.history.max_step = 2;
        return c;
    }
    UploadServices services(std::string method) {
        return UploadServices{std::move(method), client_, checkpoint_, nullptr, counters_};
    }
    // The ingest paths requested, key check aside.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : fake().requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }

    struct Folder : testing::FolderTest {
        void TestBody() override {}
    } folder_;
    std::shared_ptr<ImportCheckpoint> checkpoint_;
    std::shared_ptr<ImportCounters> counters_ = std::make_shared<ImportCounters>();
};

TEST_F(UploadStages, EachStoredPhaseResumesAfterItsStage) {
    const std::vector<std::string> all = {"/ingest/init",  "/ingest/config",   "/ingest/batch",
                                          "/ingest/batch", "/ingest/snapshot", "/ingest/stop"};
    struct Case {
        std::optional<std::string> phase;
        std::vector<std::string> sent;
    } cases[] = {
        {std::nullopt, all},
        {"error", all},
        {"init", {"/ingest/init", "/ingest/batch", "/ingest/batch", "/ingest/snapshot", "/ingest/stop"}},
        {"scalars", {"/ingest/init", "/ingest/batch", "/ingest/snapshot", "/ingest/stop"}},
        {"histograms", {"/ingest/init", "/ingest/snapshot", "/ingest/stop"}},
        {"snapshot", {"/ingest/init", "/ingest/stop"}},
        {"audio", {"/ingest/init", "/ingest/stop"}},
    };
    for (const auto& c : cases) {
        fake().reset();
        auto out = run_coro(import_converted_run(services("pipeline"), run(), c.phase));
        ASSERT_TRUE(out.ok()) << out.error().display();
        EXPECT_EQ(paths(), c.sent) << c.phase.value_or("none");
        EXPECT_EQ(out->scalar_rows, 2u);
    }
    // The rows went under the storage key, the generation was kept, and the
    // phases moved up to the last stage before the stop.
    const std::string id = imported_run_id("ent", "node-1");
    EXPECT_EQ(checkpoint_->run_phase(id), "audio");
    EXPECT_EQ(checkpoint_->run_generation(id), 1u);
    Json state = fake().state();
    EXPECT_EQ(state["runs"][id]["init"]["provenance_metadata"]["source"], "wandb");
}

TEST_F(UploadStages, PipelineSendsRowsUnderTheStorageKey) {
    ASSERT_TRUE(run_coro(import_converted_run(services("pipeline"), run(), std::nullopt)).ok());
    Json state = fake().state();
    const std::string key = "sk-" + imported_run_id("ent", "node-1");
    ASSERT_EQ(state["datapoints"].size(), 2u);
    EXPECT_EQ(state["datapoints"][0][0], key);
    EXPECT_EQ(state["datapoints"][1][3], "0.25");
    ASSERT_EQ(state["histograms"].size(), 1u);
    EXPECT_EQ(state["histograms"][0][0], key);
    EXPECT_EQ(counters_->rows.load(), 2u);
    ASSERT_EQ(state["snapshots"].size(), 1u);
    EXPECT_EQ(json_compact(state["snapshots"][0]),
              R"({"run_id":")" + imported_run_id("ent", "node-1") + R"(","current_step":2,"next_implicit_step":3})");
    // The metric definitions went with a config stripped of W&B's keys.
    ASSERT_EQ(state["configs"].size(), 1u);
    EXPECT_FALSE(state["configs"][0]["config"].contains("_wandb"));
}

// A spooled history is sent in the very batches (cuts, bodies, ids, order)
// of the whole text cut by lines, one batch read back at a time; a resumed
// run sends only the table it still lacks.
TEST_F(UploadStages, PipelineBatchesOfASpooledHistoryAreThoseOfTheWholeText) {
    std::string scalars;
    for (int i = 0; i < 200001; ++i) scalars += "\tloss\t" + std::to_string(i) + "\t0.5\t1.000\n";
    std::string histograms;
    for (int i = 0; i < 20001; ++i) histograms += "\tw\t" + std::to_string(i) + "\t[0,1]\t[3]\t1.000\n";
    auto converted = [&] {
        ConvertedRun c = run();
        c.history = {};
        EXPECT_TRUE(c.history.scalars.append(scalars).ok());
        EXPECT_TRUE(c.history.histograms.append(histograms).ok());
        c.history.scalar_rows = 200001;
        c.history.max_step = 200000;
        return c;
    };
    const std::string key = "sk-" + imported_run_id("ent", "node-1");
    auto ids = [&](const std::string& text, std::string_view table, std::size_t lines) {
        std::vector<std::string> out;
        const std::string keyed = replace_tsv_run_id(text, key);
        for (std::string_view chunk : split_text_by_lines(keyed, lines))
            out.push_back(ingest_batch_id(key, table, chunk));
        return out;
    };
    std::vector<std::string> want = ids(scalars, "datapoints_raw", 200000);
    const std::vector<std::string> histogram_ids = ids(histograms, "histograms_raw", 20000);
    want.insert(want.end(), histogram_ids.begin(), histogram_ids.end());
    ASSERT_EQ(want.size(), 4u);
    // A histogram batch carries the id of its empty scalar part as well.
    auto applied = [&] {
        auto ids = fake().state()["applied_batch_ids"].get<std::vector<std::string>>();
        std::erase(ids, ingest_batch_id(key, "datapoints_raw", ""));
        return ids;
    };

    ASSERT_TRUE(run_coro(import_converted_run(services("pipeline"), converted(), std::nullopt)).ok());
    EXPECT_EQ(applied(), want);
    Json state = fake().state();
    ASSERT_EQ(state["datapoints"].size(), 200001u);
    EXPECT_EQ(state["datapoints"][200000][2], "200000");
    EXPECT_EQ(counters_->rows.load(), 200001u);

    fake().reset();
    ASSERT_TRUE(run_coro(import_converted_run(services("pipeline"), converted(), "scalars")).ok());
    EXPECT_EQ(applied(), histogram_ids);
}

TEST_F(UploadStages, FailuresCarryTheDirectLabelsAndStopTheRun) {
    auto direct = run_coro(import_converted_run(services("direct"), run(), std::nullopt));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().display(), "ClickHouse client required for direct mode");
    EXPECT_TRUE(paths().empty());

    fake().reset();
    fake().script("/ingest/snapshot", "[400]");
    auto failed = run_coro(import_converted_run(services("pipeline"), run(), std::nullopt));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(paths().back(), "/ingest/snapshot");  // no stop after a failed stage
    EXPECT_EQ(counters_->rows.load(), 0u);
}

TEST_F(UploadStages, RunWithoutIdentityIsRegisteredByItsWandbId) {
    ConvertedRun c = run();
    c.run.entity.reset();
    c.history = {};
    ASSERT_TRUE(run_coro(import_converted_run(services("bulk"), std::move(c), std::nullopt)).ok());
    Json state = fake().state();
    ASSERT_TRUE(state["runs"].contains("wandb-r1"));
    EXPECT_FALSE(state["runs"]["wandb-r1"]["init"].contains("provenance_metadata"));
    // No history files: nothing to presign or load.
    for (const auto& p : paths()) EXPECT_NE(p, "/ingest/bulk/presign");
}

}  // namespace
}  // namespace velmora
