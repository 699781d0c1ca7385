/*
 * Checks what a sync decides about a run folder and what it leaves there: whether it replays the
 * run, skips it or finds it finished. Tests build run folders under a temporary root and call
 * sync_run_dir or sync_all_runs with a factory that hands out fake ingest services. The fakes are
 * kept in the fixture, so an empty list shows that the sync ended without asking for a service.
 * Outcomes are driven by the metadata, the finish record, the run lock and whether the reporter's
 * pid is alive. The last test covers the search for the data folder, which depends on the working
 * directory and the environment.
 */
#include "sync/sync_run.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "sync/fake_sync_ingest.hpp"
#include "sync/run_data_dir.hpp"
#include "sync/spawn_reporter_lookalike.hpp"
#include "sync/sync_all.hpp"
#include "sync/wal_fixture.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/run_lock.hpp"
#include "sync_state/state_files.hpp"
#include "support/killed_writer.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// Fixture that owns the temporary root and every fake the factory has made. The fakes are shared
// so that their recorded calls can still be read after the sync has destroyed its own ingest
// object.
class SyncRun : public ::testing::Test {
protected:
    // HOME, the key and the host are set so that the settings do not depend on the machine the
    // tests run on. These are process-wide, so they are set again before each test, which also
    // undoes an unsetenv made by an earlier one.
    void SetUp() override {
        root_ = testing::fresh_test_dir("velmora-syncrun");
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("VELMORA_API_KEY", "test-key", 1);
        ::setenv("VELMORA_HOST", "http://127.0.0.1:9", 1);
        ::unsetenv("VELMORA_CONFIG");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A run directory with a log of two steps; the reporter (pid) is gone.
    fs::path make_run(const std::string& name, const std::string& metadata) {
        // The log's file name carries the run id 0000aa01, so the metadata passed in has to name
        // the same run for its log to be found.
        fs::path dir = root_ / ".velmora" / name;
        write_text(dir / "files" / "velmora-metadata.json", metadata);
        write_wal(dir / "run-0000aa01.velmora", {init_record({"loss"}), m_record(1, 1.0, {1.0})});
        return dir;
    }

    Result<SyncOutcome> sync(const fs::path& dir) { return run_coro(sync_run_dir(dir, factory())); }

    // Makes a new fake for each call and appends it to fakes_. The size of the list therefore
    // counts how often a sync went as far as needing a service, and at(0) belongs to the first
    // sync that did.
    SyncIngestFactory factory() {
        return [this](const ReporterSettings&) -> std::unique_ptr<SyncIngest> {
            auto fake = std::make_shared<FakeSyncIngest>();
            fakes_.push_back(fake);
            return std::make_unique<SharedSyncIngest>(fake);
        };
    }
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& f : fakes_)
            for (auto& k : f->kinds()) out.push_back(k);
        return out;
    }

    fs::path root_;
    std::vector<std::shared_ptr<FakeSyncIngest>> fakes_;
};

// Three different failures: no file, valid JSON that is no object and so has no run_id, and text
// cut off in the middle.
TEST_F(SyncRun, MetadataErrors) {
    fs::path dir = root_ / "run-x";
    fs::create_directories(dir / "files");
    auto missing = sync(dir);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "No metadata file found at " + (dir / "files/velmora-metadata.json").string());

    write_text(dir / "files" / "velmora-metadata.json", "[1]");
    EXPECT_EQ(sync(dir).error().display(), "Missing run_id in metadata");
    write_text(dir / "files" / "velmora-metadata.json", "{\"run_id\":");
    // Finding the prefix at position 0 checks how the message starts and leaves the parser's own
    // wording open.
    EXPECT_EQ(sync(dir).error().display().rfind("Failed to parse metadata: ", 0), 0u);
}

TEST_F(SyncRun, SyncsOnceAndKeepsTheMetadata) {
    fs::path dir = make_run("run-a", R"({"run_id":"0000aa01","reporter_pid":0,"extra":{"k":1}})");
    auto first = sync(dir);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(*first, SyncOutcome::Synced);
    // pid 0 is never alive: the run counts as crashed.
    EXPECT_EQ(fakes_.at(0)->of("stop").at(0).body["payload"]["status"], "crashed");

    // The metadata is rewritten with new fields added, and fields the sync knows nothing of, such
    // as extra, have to survive that.
    std::string text = read_text(dir / "files" / "velmora-metadata.json");
    Json metadata = Json::parse(text);
    EXPECT_EQ(metadata["extra"]["k"], 1);
    EXPECT_EQ(metadata["storage_key"], "sk-1");
    EXPECT_TRUE(metadata["sync_completed_at_ms"].is_number_unsigned());
    // The first 15 characters pin both the two-space indent and the key order: run_id was first in
    // the input and stays first, where sorted keys would put extra ahead of it.
    EXPECT_EQ(text.substr(0, 15), "{\n  \"run_id\": \"");

    auto second = sync(dir);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, SyncOutcome::AlreadySynced);
    // The second call stopped at the synced mark, before a service was asked for.
    EXPECT_EQ(fakes_.size(), 1u);
}

TEST_F(SyncRun, AlreadySyncedNeedsNoApiKey) {
    ::unsetenv("VELMORA_API_KEY");
    // The mark counts by being present, even with a null value. It is looked at before the
    // settings are needed, so a missing key does no harm here.
    fs::path dir = make_run("run-a", R"({"run_id":"0000aa01","sync_completed_at_ms":null})");
    auto outcome = sync(dir);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(*outcome, SyncOutcome::AlreadySynced);
}

TEST_F(SyncRun, LiveReporterIsLeftAlone) {
    ReporterLookalike reporter("0000aa01");
    // Both the pid and the run id have to match the lookalike's command line, or the process would
    // not be taken for this run's reporter.
    fs::path dir = make_run("run-a", R"({"run_id":"0000aa01","reporter_pid":)" + std::to_string(reporter.pid()) + "}");
    auto outcome = sync(dir);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, SyncOutcome::ReporterAlive);
    EXPECT_TRUE(fakes_.empty());
    // A stop must not be prepared for a run that is still being written.
    EXPECT_FALSE(fs::exists(dir / ".velmora-pending-finish.json"));
}

TEST_F(SyncRun, ConfirmedFinishIsNotStoppedAgainUnlessTheRecordIsStale) {
    fs::path dir = make_run("run-a", R"({"run_id":"0000aa01","reporter_pid":2147483000})");
    // Replaces the log from make_run, whose metric row would be unsent data and so no clean
    // finish.
    write_wal(dir / "run-0000aa01.velmora", {init_record({"loss"})});  // a clean finish leaves no rows
    Json stop = Json::parse(R"({"kind":"exit","at":1,"payload":{"code":0}})");
    // The pid in the record is the reporter_pid of the metadata, which ties the confirmed stop to
    // this reporter.
    ASSERT_TRUE(write_finish_record(*HeldFolder::open(dir), stop, 2147483000).ok());
    auto outcome = sync(dir);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(*outcome, SyncOutcome::FinishedCleanly);
    EXPECT_TRUE(fakes_.empty());
    // The run is marked synced although nothing was sent, so the next sync can skip it at once.
    EXPECT_TRUE(read_metadata_object_or_empty(*HeldFolder::open(dir)).contains("sync_completed_at_ms"));

    // A record of an earlier reporter says nothing about this one.
    fs::path other = make_run("run-b", R"({"run_id":"0000aa01","reporter_pid":2147483001})");
    // The record names pid 2147483000 and the metadata 2147483001. The record is set aside, the
    // log is replayed, and the run gets a stop with the status "crashed".
    ASSERT_TRUE(write_finish_record(*HeldFolder::open(other), stop, 2147483000).ok());
    auto synced = sync(other);
    ASSERT_TRUE(synced.ok()) << synced.error().display();
    EXPECT_EQ(*synced, SyncOutcome::Synced);
    // Index 0 is right for the second folder, because the first sync asked for no service.
    EXPECT_EQ(fakes_.at(0)->of("stop").at(0).body["payload"]["status"], "crashed");
}

// A run whose lock another process holds (a sync, or a reporter of the
// run) is never replayed; what its metadata says, read without the lock,
// names why where it can.
TEST_F(SyncRun, ARunWhoseLockIsHeldIsSkipped) {
    ReporterLookalike reporter("0000aa01");
    struct Case {
        std::string metadata;
        SyncOutcome outcome;
    };
    // The outcome is refined only by metadata that can be used. The last case has a synced mark,
    // but its run_id is a path leading out of the folder, so the mark is not relied on and the run
    // stays Busy.
    const Case cases[] = {
        {R"({"run_id":"0000aa01","reporter_pid":2147483000})", SyncOutcome::Busy},
        {R"({"run_id":"0000aa01","sync_completed_at_ms":1})", SyncOutcome::AlreadySynced},
        {R"({"run_id":"0000aa01","reporter_pid":)" + std::to_string(reporter.pid()) + "}", SyncOutcome::ReporterAlive},
        // Metadata that tells nothing: the run is still only busy.
        {R"({"run_id":)", SyncOutcome::Busy},
        {R"({"run_id":"../x","sync_completed_at_ms":1})", SyncOutcome::Busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        fs::path dir = make_run("run-a", c.metadata);
        // Held until the end of the loop body, so the sync below meets a lock that is taken. The
        // test process plays the part of the other holder.
        auto held = try_lock_run(*HeldFolder::open(dir));
        ASSERT_TRUE(held.ok() && held->has_value());
        auto outcome = sync(dir);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_TRUE(fakes_.empty());
        // Without the lock the sync may read the metadata but not write it, so the text must be
        // the same to the byte.
        EXPECT_EQ(file_text(dir / "files" / "velmora-metadata.json"), c.metadata);
        fs::remove_all(dir);
    }
}

// Names below a run folder, each with the folder it is in.
std::set<std::string> names_below(const fs::path& dir) {
    using testing::killed_writer::names_in;
    std::set<std::string> names;
    for (const std::string& name : names_in(dir)) names.insert(name);
    // The prefix keeps a name in files/ apart from the same name in the run folder. Folders deeper
    // down are not listed.
    for (const std::string& name : names_in(dir / "files")) names.insert("files/" + name);
    return names;
}

// What writers of the run's whole files left when killed at their rename
// goes with the sync that replays the run or finds it finished, before it
// marks it synced; a run marked synced before is not looked through again,
// and nothing is touched while its reporter lives. A live writer's sibling
// and the user's own files named like litter of other names stay.
TEST_F(SyncRun, LitterOfKilledWritersGoesWithTheSyncThatEndsTheRun) {
    using namespace testing::killed_writer;
    ReporterLookalike reporter("0000aa01");
    struct Case {
        std::string metadata;
        bool finished;  // a stop the service confirmed, and no rows after it
        SyncOutcome outcome;
        // Whether the leftovers must be gone after the sync. In the cases where it is false they
        // must all still be there.
        bool swept;
    };
    const Case cases[] = {
        {R"({"run_id":"0000aa01","reporter_pid":2147483000})", false, SyncOutcome::Synced, true},
        {R"({"run_id":"0000aa01","reporter_pid":2147483000})", true, SyncOutcome::FinishedCleanly, true},
        {R"({"run_id":"0000aa01","sync_completed_at_ms":1})", false, SyncOutcome::AlreadySynced, false},
        {R"({"run_id":"0000aa01","reporter_pid":)" + std::to_string(reporter.pid()) + "}", false,
         SyncOutcome::ReporterAlive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        fs::path dir = make_run("run-a", c.metadata);
        if (c.finished) {
            // Drops the metric row that make_run wrote, since rows after the confirmed stop would
            // make this a replay.
            write_wal(dir / "run-0000aa01.velmora", {init_record({"loss"})});
            const Json stop = Json::parse(R"({"kind":"exit","at":1,"payload":{"code":0}})");
            ASSERT_TRUE(write_finish_record(*HeldFolder::open(dir), stop, 2147483000).ok());
        }
        // A live writer's sibling, left alone by every writer and sweep.
        LiveWriter live(dir, "init.status");
        ASSERT_TRUE(live.stopped());
        // Taken while the live writer's sibling is already on disk, so that file counts among
        // those to be kept and not as litter.
        const std::set<std::string> before = names_below(dir);
        for (const char* name : {"run-0000aa01.velmora", "init.status", "socket.path", ".velmora-pending-finish.json",
                                 ".velmora-inflight-batches.json"})
            ASSERT_TRUE(killed_at_rename(dir, name)) << name;
        for (const char* name : {"velmora-metadata.json", "velmora-summary.json", "config.json"})
            ASSERT_TRUE(killed_at_rename(dir / "files", name)) << name;
        // Litter is found by difference, so the test does not need to know how the writers name
        // their temporary files.
        std::set<std::string> litter;
        for (const std::string& name : names_below(dir))
            if (!before.contains(name)) litter.insert(name);
        // One leftover for each killed writer: five in the run folder and three in files/.
        ASSERT_EQ(litter.size(), 8u);

        // These two are written after the litter was listed, so they are not counted in it, and
        // are added to the kept names by hand.
        write_text(dir / ".notes.txt.abcdefghijkl", "the user's");
        write_text(dir / "files" / ".output.log.abcdefghijkl", "the user's");
        std::set<std::string> kept = before;
        kept.insert(".notes.txt.abcdefghijkl");
        kept.insert("files/.output.log.abcdefghijkl");

        auto outcome = sync(dir);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        EXPECT_EQ(*outcome, c.outcome);
        const std::set<std::string> after = names_below(dir);
        for (const std::string& name : kept) EXPECT_TRUE(after.contains(name)) << name;
        // The two flags must differ: a swept name is absent afterwards, and one not swept is
        // present. The full listing is not compared, as the sync may add files of its own.
        for (const std::string& name : litter) EXPECT_NE(after.contains(name), c.swept) << name;
        fs::remove_all(dir);
    }
}

// A run synced, then resumed by a reporter, which clears its synced mark
// before it writes anything else: what the resumed reporter's killed
// writers left goes with the sync that replays it, and what stands in the
// run while it is marked synced waits for that sync.
TEST_F(SyncRun, AResumedRunIsSweptWithItsReplay) {
    using testing::killed_writer::killed_at_rename;
    fs::path dir = make_run("run-a", R"({"run_id":"0000aa01","reporter_pid":2147483000})");
    auto first = sync(dir);
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_EQ(*first, SyncOutcome::Synced);
    // The listing of a cleanly synced folder, used below to show that the later replay leaves
    // nothing extra.
    const std::set<std::string> synced = names_below(dir);

    ASSERT_TRUE(killed_at_rename(dir, "init.status"));
    ASSERT_TRUE(killed_at_rename(dir / "files", "velmora-summary.json"));
    auto rescan = sync(dir);
    ASSERT_TRUE(rescan.ok()) << rescan.error().display();
    EXPECT_EQ(*rescan, SyncOutcome::AlreadySynced);
    // Both new leftovers are still there, because a run marked synced is not looked through.
    EXPECT_EQ(names_below(dir).size(), synced.size() + 2);

    auto run = HeldFolder::open(dir);
    Json metadata = read_metadata_object_or_empty(*run);
    // Plays the resumed reporter, which takes the mark away first. If the mark stayed, the sync
    // would answer AlreadySynced and the new rows would not be sent.
    metadata.erase("sync_completed_at_ms");
    ASSERT_TRUE(write_metadata_file(*run, metadata).ok());
    write_wal(dir / "run-0000aa01.velmora", {init_record({"loss"}), m_record(2, 2.0, {0.5})});
    ASSERT_TRUE(killed_at_rename(dir, "socket.path"));
    ASSERT_TRUE(killed_at_rename(dir / "files", "config.json"));
    auto replayed = sync(dir);
    ASSERT_TRUE(replayed.ok()) << replayed.error().display();
    EXPECT_EQ(*replayed, SyncOutcome::Synced);
    // The first sync and the replay each asked for a service; the rescan in between did not.
    EXPECT_EQ(fakes_.size(), 2u);
    // All four leftovers are gone, including the two made while the run was still marked synced.
    EXPECT_EQ(names_below(dir), synced);
    EXPECT_TRUE(read_metadata_object_or_empty(*run).contains("sync_completed_at_ms"));
}

// Three folders are counted, one for each outcome. The folder without the run- prefix, the plain
// file and the folder without metadata are in none of the counts, so they are passed over and not
// reported as failures.
TEST_F(SyncRun, SyncAllCountsEachOutcome) {
    make_run("run-good", R"({"run_id":"0000aa01","reporter_pid":2147483000})");
    make_run("run-done", R"({"run_id":"0000aa01","sync_completed_at_ms":1})");
    make_run("run-bad", R"({"run_id":"0000aa01"})");  // no pid and no pending finish
    make_run("other", R"({"run_id":"0000aa01","reporter_pid":2147483000})");
    write_text(root_ / ".velmora" / "run-file", "x");
    fs::create_directories(root_ / ".velmora" / "run-empty");

    auto tally = run_coro(sync_all_runs(*HeldFolder::open(root_ / ".velmora"), factory()));
    ASSERT_TRUE(tally.ok());
    EXPECT_EQ(tally->synced, 1u);
    EXPECT_EQ(tally->skipped, 1u);
    EXPECT_EQ(tally->failed, 1u);

    EXPECT_FALSE(run_coro(sync_all_runs(HeldFolder(), factory())).ok());  // a folder that cannot be listed
}

TEST_F(SyncRun, RunDataDirLookup) {
    fs::path project = root_ / "project";
    fs::create_directories(project / "sub" / ".velmora");
    fs::create_directories(project / ".velmora");
    // The working directory belongs to the whole process, so it is remembered here and put back
    // before the final checks.
    auto cwd = fs::current_path();
    ::unsetenv("VELMORA_RUN_DATA_DIR");

    fs::current_path(project / "sub");
    EXPECT_EQ(find_run_data_dir()->path(), project / "sub" / ".velmora");  // nearest wins
    fs::create_directories(project / "sub" / "deeper");
    // This folder has no .velmora of its own, so the search has to climb one level to find it.
    fs::current_path(project / "sub" / "deeper");
    EXPECT_EQ(find_run_data_dir()->path(), project / "sub" / ".velmora");

    ::setenv("VELMORA_RUN_DATA_DIR", (root_ / "nope").c_str(), 1);  // missing: ignored
    EXPECT_EQ(find_run_data_dir()->path(), project / "sub" / ".velmora");
    write_text(root_ / "afile", "");
    ::setenv("VELMORA_RUN_DATA_DIR", (root_ / "afile").c_str(), 1);  // a file is no folder to read
    // A path that exists but is no folder is an error, unlike a missing one, which falls back to
    // the search.
    auto file = find_run_data_dir();
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().display(), "Failed to read " + (root_ / "afile").string() + ": Not a directory (os error 20)");
    ::unsetenv("VELMORA_RUN_DATA_DIR");

    // From the root there is no parent left to climb to, so the search has to end. Each of the
    // three results is taken under a different setting of the variable: unset, naming a missing
    // folder, and empty.
    fs::current_path("/");
    auto none = find_run_data_dir();
    // Set to a folder that does not exist, it is named in the search's failure.
    ::setenv("VELMORA_RUN_DATA_DIR", (root_ / "nope").c_str(), 1);
    auto none_named = find_run_data_dir();
    ::setenv("VELMORA_RUN_DATA_DIR", "", 1);
    auto none_empty = find_run_data_dir();
    ::unsetenv("VELMORA_RUN_DATA_DIR");
    // Restored ahead of the assertions, because a failing ASSERT returns from the test at once and
    // would leave later tests in the wrong directory.
    fs::current_path(cwd);
    // On a machine that has this folder the search from the root would succeed, so the failure
    // messages can be checked only where it is absent.
    if (!fs::is_directory("/.velmora")) {
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().display(),
                  "No .velmora/ directory found. Run from a directory containing .velmora/ or set "
                  "VELMORA_RUN_DATA_DIR.");
        ASSERT_FALSE(none_named.ok());
        EXPECT_EQ(none_named.error().display(), "No .velmora/ directory found. VELMORA_RUN_DATA_DIR names " +
                                                    (root_ / "nope").string() + ", which does not exist.");
        ASSERT_FALSE(none_empty.ok());
        EXPECT_EQ(none_empty.error().display(), "No .velmora/ directory found. VELMORA_RUN_DATA_DIR is set but empty.");
    }
}

}  // namespace
}  // namespace velmora
