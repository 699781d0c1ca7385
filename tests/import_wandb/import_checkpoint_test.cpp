#include "import_wandb/import_checkpoint.hpp"
#include "support/sqlite_path.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora {
namespace {

class CheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-ckpt-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::shared_ptr<ImportCheckpoint> open() {
        auto c = ImportCheckpoint::open(*HeldFolder::open(dir_), [this](std::string_view line) { warnings_.emplace_back(line); });
        EXPECT_TRUE(c.ok()) << c.error().display();
        return *c;
    }
    // Reads one column of a run's row straight from the file.
    std::optional<std::string> raw(std::string_view sql) {
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        auto st = (*db)->prepare(sql);
        if (!st.ok() || !*st->step()) return std::nullopt;
        if (st->column_is_null(0)) return "NULL";
        auto t = st->column_text(0);
        return t ? *t : std::to_string(st->column_int64(0));
    }
    std::filesystem::path dir_;
    std::vector<std::string> warnings_;
};

TEST_F(CheckpointTest, PhasesErrorsAndGenerationsKeepEachOther) {
    auto c = open();
    EXPECT_EQ(c->run_phase("r1"), std::nullopt);

    ASSERT_TRUE(c->set_generation("r1", 7).ok());  // no row yet: created in "init"
    EXPECT_EQ(c->run_phase("r1"), "init");
    EXPECT_EQ(c->run_generation("r1"), 7u);

    c->mark_run_error("r1", "boom");
    EXPECT_EQ(c->run_phase("r1"), "error");
    EXPECT_EQ(c->run_generation("r1"), 7u);
    EXPECT_EQ(raw("SELECT error_message FROM runs WHERE external_id = 'r1'"), "boom");

    c->set_run_phase("r1", "scalars");
    EXPECT_EQ(c->run_generation("r1"), 7u);
    EXPECT_EQ(raw("SELECT error_message FROM runs WHERE external_id = 'r1'"), "NULL");

    // Only the generation changes when the row exists.
    const auto before = raw("SELECT CAST(timestamp AS TEXT) FROM runs WHERE external_id = 'r1'");
    ASSERT_TRUE(c->set_generation("r1", 9).ok());
    EXPECT_EQ(c->run_phase("r1"), "scalars");
    EXPECT_EQ(raw("SELECT CAST(timestamp AS TEXT) FROM runs WHERE external_id = 'r1'"), before);
    EXPECT_EQ(c->run_generation("r1"), 9u);

    c->mark_run_error("r2", "conversion failed");
    EXPECT_EQ(c->run_phase("r2"), "error");
    EXPECT_EQ(c->run_generation("r2"), 0u);

    ASSERT_TRUE(c->set_generation("r3", 4294967295u).ok());  // the largest unsigned 32-bit value survives
    EXPECT_EQ(c->run_generation("r3"), 4294967295u);
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(CheckpointTest, EveryRegisteredGenerationStaysUntilForgotten) {
    {
        auto c = open();
        ASSERT_TRUE(c->set_generation("r1", 3).ok());
        ASSERT_TRUE(c->set_generation("r1", 5).ok());
        ASSERT_TRUE(c->set_generation("r1", 5).ok());  // a repeat is listed once
        ASSERT_TRUE(c->set_generation("r2", 1).ok());
        EXPECT_EQ(c->uncleaned_generations("r1"), (std::vector<std::uint32_t>{3, 5}));
    }
    auto c = open();  // the list survives the process
    EXPECT_EQ(c->uncleaned_generations("r1"), (std::vector<std::uint32_t>{3, 5}));
    ASSERT_TRUE(c->set_generation("r1", 8).ok());
    c->forget_generations("r1", {3, 5});
    EXPECT_EQ(c->uncleaned_generations("r1"), (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(c->uncleaned_generations("r2"), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(c->uncleaned_generations("none").empty());
    EXPECT_TRUE(warnings_.empty());
}

// What a rerun learns of the last sends under each generation: a time where
// one was recorded (only ever raised), 0 where none was sent, and none where
// the checkpoint cannot say, so that the rerun counts the generation as sent
// when it starts.
TEST_F(CheckpointTest, SendTimesRiseOnlyAndAnOlderCheckpointKnowsNone) {
    using Sends = std::vector<std::pair<std::uint32_t, std::optional<double>>>;
    auto sends = [](ImportCheckpoint& c, std::string_view run) {
        Sends out;
        for (const auto& g : c.uncleaned_generation_sends(run)) out.emplace_back(g.generation, g.sent_until);
        return out;
    };
    {
        // Written before it kept the time: a generations table without the
        // column, and a run whose generation the list lacks.
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        ASSERT_TRUE((*db)->exec("CREATE TABLE runs (external_id TEXT PRIMARY KEY, phase TEXT NOT NULL, "
                                "timestamp REAL NOT NULL, error_message TEXT, generation INTEGER NOT NULL "
                                "DEFAULT 0);"
                                "CREATE TABLE generations (external_id TEXT NOT NULL, generation INTEGER NOT NULL, "
                                "PRIMARY KEY (external_id, generation));"
                                "INSERT INTO runs VALUES ('old', 'scalars', 1.5, NULL, 4);"
                                "INSERT INTO generations VALUES ('old', 2);")
                        .ok());
    }
    {
        auto c = open();
        EXPECT_EQ(sends(*c, "old"), (Sends{{2, std::nullopt}, {4, std::nullopt}}));
        ASSERT_TRUE(c->set_sent_until("old", 4, 4000).ok());  // the run row's own gains an entry
        // A registration lists its generation with nothing sent; one listed
        // already keeps what it had.
        ASSERT_TRUE(c->set_generation("old", 5).ok());
        ASSERT_TRUE(c->set_generation("old", 4).ok());
        ASSERT_TRUE(c->set_generation("old", 5).ok());
        ASSERT_TRUE(c->set_generation("new", 1).ok());
        EXPECT_EQ(sends(*c, "old"), (Sends{{2, std::nullopt}, {4, 4000.0}, {5, 0.0}}));
        EXPECT_EQ(sends(*c, "new"), (Sends{{1, 0.0}}));

        ASSERT_TRUE(c->set_sent_until("new", 1, 2000.5).ok());
        ASSERT_TRUE(c->set_sent_until("new", 1, 1000).ok());    // never lowered
        ASSERT_TRUE(c->set_sent_until("old", 2, 3000).ok());    // an older entry gains one
        ASSERT_TRUE(c->set_sent_until("other", 7, 7000).ok());  // and a run without a row
    }
    auto c = open();  // the times survive the process
    EXPECT_EQ(sends(*c, "new"), (Sends{{1, 2000.5}}));
    EXPECT_EQ(sends(*c, "old"), (Sends{{2, 3000.0}, {4, 4000.0}, {5, 0.0}}));
    EXPECT_EQ(sends(*c, "other"), (Sends{{7, 7000.0}}));
    // Forgetting an entry loses its time: the run row still names its own
    // generation, which then counts as sent.
    c->forget_generations("old", {2, 4, 5});
    EXPECT_EQ(sends(*c, "old"), (Sends{{5, std::nullopt}}));
    EXPECT_TRUE(warnings_.empty());

    // A time that cannot be stored is a failure (the insert must not go).
    {
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        ASSERT_TRUE((*db)->exec("CREATE TRIGGER no_send_time BEFORE UPDATE ON generations "
                                "BEGIN SELECT RAISE(ABORT, 'read-only'); END;")
                        .ok());
    }
    Status refused = c->set_sent_until("new", 1, 9000);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("read-only"), std::string::npos) << refused.error().display();
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("Warning: failed to record checkpoint send time for run new: "))
        << warnings_[0];
    EXPECT_EQ(sends(*c, "new"), (Sends{{1, 2000.5}}));
}

TEST_F(CheckpointTest, StatsCountOnlyFinishedRunsAndSurviveReopening) {
    {
        auto c = open();
        c->set_run_phase("a", "finished");
        c->set_run_phase("b", "Finished");
        c->set_run_phase("c", "finished ");
        c->mark_run_error("d", "x");
        c->mark_file_done("/src/p/r/history_0.parquet", 12);
        EXPECT_EQ(c->stats().finished_runs, 1);
    }
    auto c = open();  // the creation batch is a no-op the second time
    EXPECT_EQ(c->stats().finished_runs, 1);
    EXPECT_EQ(c->run_phase("b"), "Finished");
    EXPECT_EQ(raw("SELECT eav_rows FROM files WHERE path = '/src/p/r/history_0.parquet'"), "12");
    EXPECT_EQ(raw("SELECT status FROM files WHERE path = '/src/p/r/history_0.parquet'"), "done");
}

TEST_F(CheckpointTest, OlderDatabasesGainTheMissingColumns) {
    {
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        ASSERT_TRUE((*db)->exec("CREATE TABLE runs (external_id TEXT PRIMARY KEY, phase TEXT NOT NULL, "
                                "timestamp REAL NOT NULL); INSERT INTO runs VALUES ('old', 'scalars', 1.5)")
                        .ok());
    }
    auto c = open();
    EXPECT_EQ(c->run_phase("old"), "scalars");
    EXPECT_EQ(c->run_generation("old"), 0u);
    ASSERT_TRUE(c->set_generation("old", 6).ok());
    EXPECT_EQ(c->uncleaned_generations("old"), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(raw("SELECT error_message FROM runs WHERE external_id = 'old'"), "NULL");
    EXPECT_EQ(raw("SELECT CAST(timestamp AS TEXT) FROM runs WHERE external_id = 'old'"), "1.5");
}

TEST_F(CheckpointTest, FailuresToOpenAndToWrite) {
    // A folder gone since it was opened holds no database.
    std::filesystem::create_directory(dir_ / "no-such-folder");
    const HeldFolder gone = *HeldFolder::open(dir_ / "no-such-folder");
    std::filesystem::remove(dir_ / "no-such-folder");
    auto missing = ImportCheckpoint::open(gone);
    ASSERT_FALSE(missing.ok());
    const std::string path = (dir_ / "no-such-folder" / kImportCheckpointFile).string();
    EXPECT_TRUE(missing.error().display().starts_with("Failed to open checkpoint DB " + path + ": "))
        << missing.error().display();

    // A table of the same name with another shape makes writes fail: each
    // failure is one warning and the caller goes on.
    {
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        ASSERT_TRUE((*db)->exec("CREATE TABLE files (path TEXT PRIMARY KEY)").ok());
    }
    auto c = open();
    c->mark_file_done("f", 1);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("Warning: failed to update checkpoint for file f: ")) << warnings_[0];
    EXPECT_NE(warnings_[0].find("has no column named"), std::string::npos) << warnings_[0];
}

TEST_F(CheckpointTest, AGenerationThatCannotBeStoredIsAFailure) {
    auto c = open();
    ASSERT_TRUE(c->set_generation("r1", 3).ok());
    {
        // Another writer refuses every change to the run rows and the list.
        auto db = testing::open_sqlite_file(dir_ / kImportCheckpointFile);
        for (const char* table : {"runs", "generations"})
            for (const char* op : {"INSERT", "UPDATE"})
                ASSERT_TRUE((*db)->exec(std::string("CREATE TRIGGER no_") + op + "_" + table + " BEFORE " + op +
                                        " ON " + table + " BEGIN SELECT RAISE(ABORT, 'read-only'); END;")
                                .ok());
    }
    warnings_.clear();
    for (const char* run : {"r1", "r2"}) {  // a run with a row and one without
        Status st = c->set_generation(run, 4);
        ASSERT_FALSE(st.ok()) << run;
        EXPECT_NE(st.error().display().find("read-only"), std::string::npos) << st.error().display();
    }
    EXPECT_FALSE(warnings_.empty());
    EXPECT_EQ(c->uncleaned_generations("r1"), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(c->run_phase("r2"), std::nullopt);
}

}  // namespace
}  // namespace velmora
