// The per-run upload stages: the small text and config helpers, and what one
// run sends to the fake ingest service from each stored phase.

#include <gtest/gtest.h>

#include "cloud/ingest_replies.hpp"
#include "cloud/ingest_test_support.hpp"
#include "import_wandb/fake_clickhouse_process.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/import_driver.hpp"
#include "import_wandb/import_reports.hpp"
#include "import_wandb/upload_stages.hpp"
#include "support/sqlite_path.hpp"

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

TEST(WandbConfigForUpload, DropsTopLevelWandbKeysOnly) {
    auto config = JsonView::parse(R"({"_wandb":1,"_wandbx":2,"_wand":3,"x_wandb":4,"lr":{"_wandb":5}})");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(wandb_config_for_upload(config->root(), WandbConfigForm::Plain).text,
              R"({"_wand":3,"x_wandb":4,"lr":{"_wandb":5}})");
    auto seven = JsonView::parse("7");
    EXPECT_EQ(wandb_config_for_upload(seven->root(), WandbConfigForm::Plain).text, "7");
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
        // A legacy run whose config.json holds W&B's metric definitions.
        folder_.write("config.json", R"({"lr":{"value":0.1},"_wandb":{"value":{"m":[{"1":"loss","5":1}]}}})");
        c.run.folder = *HeldFolder::open(folder_.dir_);
        c.run.run_dir = folder_.dir_;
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

// The direct method, against the fake ClickHouse.
class DirectUploadStages : public UploadStages {
protected:
    void SetUp() override {
        UploadStages::SetUp();
        auto client = new_clickhouse_client({clickhouse_.url(), "u", "p", "db"}, 4, "org");
        client.clock = std::make_shared<ManualClock>();
        client.notice = [this](std::string_view line) { notices_.emplace_back(line); };
        clickhouse_client_ = std::make_shared<ClickHouseClient>(std::move(client));
    }
    UploadServices direct() {
        return UploadServices{"direct", client_, checkpoint_, clickhouse_client_, counters_};
    }
    // The run of the fixture under a node of its own: each case starts from
    // a checkpoint that knows nothing of it.
    ConvertedRun run_at(const std::string& node) const {
        ConvertedRun c = run();
        c.run.node_id = node;
        return c;
    }
    // What the ClickHouse requests were, in order, in a word each.
    std::vector<std::string> statements() {
        std::vector<std::string> out;
        for (const Json& r : clickhouse_.requests()) {
            const std::string q = r["query"]["query"].get<std::string>();
            const std::string table = q.find("histograms_raw") != std::string::npos ? "histograms" : "scalars";
            if (q.starts_with("KILL QUERY"))
                out.push_back("kill");
            else if (q.find("system.processes") != std::string::npos)
                out.push_back("processes");
            else if (q.find("system.clusters") != std::string::npos)
                out.push_back("clusters");
            else if (q.find("system.tables") != std::string::npos)
                out.push_back("tables");
            else if (q.starts_with("ALTER TABLE"))
                out.push_back("delete " + table);
            else if (q.starts_with("INSERT INTO"))
                out.push_back("insert " + table);
            else if (q.starts_with("SELECT count() FROM (SELECT 1"))
                out.push_back("presence " + table);
            else
                out.push_back(q);
        }
        return out;
    }
    // Runs a statement on the checkpoint file beside the import's own handle.
    void exec(const std::string& sql) {
        auto db = testing::open_sqlite_file(folder_.dir_ / kImportCheckpointFile);
        ASSERT_TRUE((*db)->exec(sql).ok()) << sql;
    }
    static double wall() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    testing::FakeClickHouseProcess clickhouse_;
    std::shared_ptr<ClickHouseClient> clickhouse_client_;
    std::vector<std::string> notices_;
};

// Before an insert goes out, the checkpoint holds a time no earlier than its
// send: written once for the attempt's first insert (a minute ahead, so not
// again for the next), and where it cannot be written, no insert goes out.
// A first attempt asks the server nothing more than its inserts need.
TEST_F(DirectUploadStages, TheSendTimeIsWrittenOnceBeforeTheFirstInsertAndAnInsertWaitsForIt) {
    exec("CREATE TABLE send_writes (generation INTEGER, sent_until REAL);"
         "CREATE TRIGGER sent_insert AFTER INSERT ON generations WHEN NEW.sent_until > 0 "
         "BEGIN INSERT INTO send_writes VALUES (NEW.generation, NEW.sent_until); END;"
         "CREATE TRIGGER sent_update AFTER UPDATE OF sent_until ON generations WHEN NEW.sent_until > 0 "
         "BEGIN INSERT INTO send_writes VALUES (NEW.generation, NEW.sent_until); END;");
    const double before = wall();
    auto out = run_coro(import_converted_run(direct(), run_at("node-1"), std::nullopt));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(statements(),
              (std::vector<std::string>{"presence scalars", "insert scalars", "presence histograms", "insert histograms"}));
    EXPECT_TRUE(out->late.generations.empty());
    auto db = testing::open_sqlite_file(folder_.dir_ / kImportCheckpointFile);
    auto writes = (*db)->prepare("SELECT generation, sent_until FROM send_writes");
    ASSERT_TRUE(writes.ok());
    ASSERT_TRUE(*writes->step());
    EXPECT_EQ(writes->column_int64(0), 1);
    const double until = writes->column_double(1);
    EXPECT_FALSE(*writes->step()) << "written more than once";
    // A minute past the write, made before the first send; every send is
    // before it.
    EXPECT_GE(until - 60, before);
    for (const Json& r : clickhouse_.requests()) {
        if (!r["query"]["query"].get<std::string>().starts_with("INSERT INTO")) continue;
        EXPECT_LE(until - 60, r["at"].get<double>());
        EXPECT_LE(r["at"].get<double>(), until);
    }

    // A checkpoint that refuses the time: the insert does not go out.
    exec("CREATE TRIGGER no_send_time BEFORE INSERT ON generations WHEN NEW.sent_until > 0 "
         "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
    clickhouse_.reset();
    auto refused = run_coro(import_converted_run(direct(), run_at("node-2"), std::nullopt));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().display().starts_with(
        "[scalar batch 1/1] ClickHouse insert into `datapoints_raw` failed: Failed to record the send time of "
        "generation 1 in checkpoint DB "))
        << refused.error().display();
    EXPECT_EQ(statements(), (std::vector<std::string>{"presence scalars"}));
}

// A rerun weighs each earlier generation by the last send the checkpoint
// holds for it: one that cannot still be running costs no statement; one
// that may (or whose time the checkpoint does not know) has the earlier
// attempts' statements ended first. Where the server proves none runs, the
// deletes are the last and the generation is forgotten; otherwise it stays
// listed, the run records no phase, and its rows are deleted again after
// the bound of its last send.
TEST_F(DirectUploadStages, ARerunEndsEarlierInsertsOnlyWhereTheyMayStillRunAndForgetsOnlyWhatIsProvenGone) {
    const double now = wall();
    const double bound = kClickHouseInsertSeconds + kClickHouseInsertMarginSeconds;
    struct Case {
        std::string name;
        std::optional<double> sent_until;  // of generation 1; none: unknown
        bool other_host;
        // Outcome: the statements before the first delete; whether the
        // generation is left for later rather than forgotten at once.
        std::vector<std::string> asked;
        bool late;
    };
    const std::vector<std::string> proof = {"kill", "processes", "clusters", "tables"};
    const std::vector<std::string> no_proof = {"kill", "processes", "clusters"};
    const std::vector<Case> cases = {
        {"never sent", 0.0, true, {}, false},
        {"sent before the bound", now - bound - 1, true, {}, false},
        {"sent lately, one server", now + 60, false, proof, false},
        {"sent lately, several hosts", now + 60, true, no_proof, true},
        {"unknown, one server", std::nullopt, false, proof, false},
        {"unknown, several hosts", std::nullopt, true, no_proof, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string node = "node-" + std::to_string(++n);
        const std::string id = imported_run_id("ent", node);
        // An earlier attempt registered generation 1; this one is handed 2.
        fake().add_run(id, "sk-" + id, 2);
        ASSERT_TRUE(checkpoint_->set_generation(id, 1).ok());
        checkpoint_->set_run_phase(id, "init");
        if (!c.sent_until) {
            exec("UPDATE generations SET sent_until = NULL WHERE external_id = '" + id + "'");
        } else if (*c.sent_until > 0) {
            ASSERT_TRUE(checkpoint_->set_sent_until(id, 1, *c.sent_until).ok());
        }
        clickhouse_.reset();
        if (c.other_host) clickhouse_.script("clusters", R"([{"body": "1\n"}])");

        const double started = wall();
        auto out = run_coro(import_converted_run(direct(), run_at(node), "init"));
        const double ended = wall();
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
        std::vector<std::string> want = c.asked;
        for (const char* rest : {"delete scalars", "delete scalars", "insert scalars", "delete histograms",
                                 "delete histograms", "insert histograms"})
            want.emplace_back(rest);
        EXPECT_EQ(statements(), want) << c.name;
        const std::vector<std::uint32_t> listed = checkpoint_->uncleaned_generations(id);
        if (c.late) {
            EXPECT_EQ(out->late.generations, (std::vector<std::uint32_t>{1})) << c.name;
            EXPECT_EQ(out->late.tables, (std::vector<std::string>{"datapoints_raw", "histograms_raw"})) << c.name;
            EXPECT_EQ(out->late.storage_key, "sk-" + id) << c.name;
            EXPECT_TRUE(out->late.forget) << c.name;
            // After the bound of the last send, or where the checkpoint does
            // not know it, of this attempt's start.
            if (c.sent_until) {
                EXPECT_EQ(out->late.after, *c.sent_until + bound) << c.name;
            } else {
                EXPECT_GE(out->late.after, started + bound) << c.name;
                EXPECT_LE(out->late.after, ended + bound) << c.name;
            }
            EXPECT_EQ(listed, (std::vector<std::uint32_t>{1, 2})) << c.name;
            EXPECT_EQ(checkpoint_->run_phase(id), "init") << c.name;
        } else {
            EXPECT_TRUE(out->late.generations.empty()) << c.name;
            EXPECT_EQ(listed, (std::vector<std::uint32_t>{2})) << c.name;
            EXPECT_EQ(checkpoint_->run_phase(id), "audio") << c.name;
        }
        EXPECT_TRUE(notices_.empty()) << c.name;
    }
}

// A rerun handed back the generation of the attempt it repeats keeps that
// generation listed with the time of its own sends: its rows stand under
// it, and a later attempt, under that generation or a new one, must still
// delete them and know when they were sent.
TEST_F(DirectUploadStages, AGenerationHandedBackStaysListedWithItsSendTime) {
    const std::string id = imported_run_id("ent", "node-1");
    fake().add_run(id, "sk-" + id, 1);
    ASSERT_TRUE(checkpoint_->set_generation(id, 1).ok());
    checkpoint_->set_run_phase(id, "init");
    ASSERT_TRUE(checkpoint_->set_sent_until(id, 1, 1000).ok());  // long ended
    const double before = wall();
    auto out = run_coro(import_converted_run(direct(), run_at("node-1"), "init"));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(statements(), (std::vector<std::string>{"delete scalars", "insert scalars", "delete histograms",
                                                      "insert histograms"}));
    auto sends = checkpoint_->uncleaned_generation_sends(id);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].generation, 1u);
    ASSERT_TRUE(sends[0].sent_until.has_value());
    EXPECT_GE(*sends[0].sent_until, before);
    // The next registration hands out another generation: the rows under 1
    // are still to be deleted.
    ASSERT_TRUE(checkpoint_->set_generation(id, 2).ok());
    EXPECT_EQ(checkpoint_->uncleaned_generations(id), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace velmora
