/*
 * Tests how run state travels to the service as snapshots, and how an unconfirmed one survives on
 * disk. A snapshot starts with begin_snapshot, stays in flight, and ends in confirm_snapshot or
 * restore_failed; the flags in the run state's snapshot member record what is still owed. The
 * later tests write the pending copy into a run directory and check that file, and the compacted
 * log, against the same cycle.
 */
#include <gtest/gtest.h>

#include "reporter/frame_logging.hpp"
#include "reporter/run_dir_fixture.hpp"
#include "reporter/snapshot_cycle.hpp"

namespace velmora {
namespace {

// Name and tags are filled so that a payload has run fields to carry or leave out. Notes stay
// unset, so a "notes" key can only come from the test itself.
RunState fresh() {
    RunState s;
    s.name = "run";
    s.tags = Json::object({{"a", 1}});
    return s;
}

TEST(SnapshotPayload, RunFieldsOnlyWhenChanged) {
    RunState s = fresh();
    s.current_step = 7;
    s.next_implicit_step = 8;
    // Name and tags are set but not marked as changed, so only the steps and the warnings list go
    // out.
    EXPECT_EQ(json_compact(build_snapshot_payload("r1", s)),
              R"({"run_id":"r1","current_step":7,"next_implicit_step":8,"warnings":[]})");
    s.snapshot.run_fields_dirty = true;
    s.notes = "n";
    EXPECT_EQ(json_compact(build_snapshot_payload("r1", s)),
              R"({"run_id":"r1","current_step":7,"next_implicit_step":8,"name":"run","tags":{"a":1},"notes":"n","warnings":[]})");
    // The run fields are still marked as changed here: unset notes drop the key rather than
    // sending a null.
    s.notes.reset();
    EXPECT_EQ(build_snapshot_payload("r1", s).count("notes"), 0u);
}

TEST(SnapshotCycle, RunFieldsCarriedOnceConfirmedAndAgainAfterAFailure) {
    RunState s = fresh();
    s.snapshot.run_fields_dirty = true;
    s.snapshot.dirty = true;
    auto first = begin_snapshot("r1", s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->contains("name"));
    EXPECT_FALSE(begin_snapshot("r1", s));  // one at a time
    // A failure marks the run fields as changed again; without that the retry would go out without
    // the name and the change would be lost.
    s.snapshot.restore_failed();
    EXPECT_TRUE(s.snapshot.run_fields_dirty);
    auto second = begin_snapshot("r1", s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->contains("name"));
    confirm_snapshot(s);
    EXPECT_FALSE(snapshot_changed(s));
    EXPECT_FALSE(begin_snapshot("r1", s));
}

TEST(SnapshotCycle, OnlyTheWarningsItCarriedLeave) {
    RunState s = fresh();
    s.warnings = {{"a", "error", 1}, {"b", "error", 2}};
    s.current_step = 4;
    ASSERT_TRUE(begin_snapshot("r1", s));
    s.warnings.push_back({"c", "error", 3});
    s.warnings.push_back({"d", "error", 4});
    // The snapshot left with a and b; c and d arrived in flight. Confirming drops the first two,
    // leaving [c, d], and the state stays dirty so that a later snapshot carries them.
    confirm_snapshot(s);
    ASSERT_EQ(s.warnings.size(), 2u);
    EXPECT_EQ(s.warnings[0].message, "c");
    EXPECT_TRUE(s.snapshot.dirty);
    EXPECT_EQ(s.snapshot.acked_step(), 4u);
}

TEST(SnapshotCycle, NotDueWhileAFinishRuns) {
    RunState s = fresh();
    s.snapshot.dirty = true;
    // The state is dirty, so only the running finish can hold the snapshot back.
    s.finish.start();
    EXPECT_FALSE(begin_snapshot("r1", s));
}

TEST(PendingSnapshot, KeepsRunFieldsUntilTheSnapshotIsConfirmed) {
    RunState s = fresh();
    s.snapshot.run_fields_dirty = true;
    s.notes = "first notes";
    EXPECT_NE(json_compact(build_pending_snapshot("r1", s)).find("first notes"), std::string::npos);

    ASSERT_TRUE(begin_snapshot("r1", s));
    // While the snapshot is in flight the pending copy must still hold the
    // notes change, as nothing confirmed it yet.
    s.current_step = 3;
    const auto during = json_compact(build_pending_snapshot("r1", s));
    EXPECT_NE(during.find("first notes"), std::string::npos);
    EXPECT_NE(during.find("\"current_step\":3"), std::string::npos);
    // Starting the snapshot took the run fields out of the plain payload, so the pending copy has
    // to add them back from the one in flight, next to the live step 3.
    EXPECT_EQ(json_compact(build_snapshot_payload("r1", s)).find("first notes"), std::string::npos);

    confirm_snapshot(s);
    EXPECT_EQ(json_compact(build_pending_snapshot("r1", s)).find("notes"), std::string::npos);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using PendingSnapshotFile = testing::RunDirTest;

TEST_F(PendingSnapshotFile, StaysWhileTheSnapshotIsInFlightAndTheLogKeepsTheFields) {
    RunState s = fresh();
    s.snapshot.run_fields_dirty = true;
    s.notes = "kept";
    ASSERT_TRUE(begin_snapshot("r1", s));
    // Nothing else is due, but the snapshot in flight is unconfirmed.
    persist_pending_snapshot(run_dir(), "r1", s);
    EXPECT_NE(read(".velmora-pending-snapshot.json").find("\"notes\":\"kept\""), std::string::npos);
    // A compaction meanwhile keeps the pending update record.
    const auto log = compacted_wal_contents(s);
    EXPECT_NE(log.find("update"), std::string::npos);
    EXPECT_NE(log.find("kept"), std::string::npos);

    confirm_snapshot(s);
    // Confirming changes only the state; the file goes with the next persist call, which finds
    // nothing owed.
    persist_pending_snapshot(run_dir(), "r1", s);
    EXPECT_FALSE(exists(".velmora-pending-snapshot.json"));
    EXPECT_TRUE(compacted_wal_contents(s).empty());
}

// Asked again and again with the same snapshot (after every batch of a
// drain), the file keeps it; a change, a removal and the same snapshot
// again all reach the file.
TEST_F(PendingSnapshotFile, FollowsEveryChangeThroughRepeatsAndRemovals) {
    RunState s = fresh();
    const auto file = ".velmora-pending-snapshot.json";
    s.snapshot.dirty = true;
    s.current_step = 3;
    persist_pending_snapshot(run_dir(), "r1", s);
    const std::string three = read(file);
    EXPECT_NE(three.find("\"current_step\":3"), std::string::npos);
    persist_pending_snapshot(run_dir(), "r1", s);
    EXPECT_EQ(read(file), three);
    s.current_step = 4;
    persist_pending_snapshot(run_dir(), "r1", s);
    EXPECT_NE(read(file).find("\"current_step\":4"), std::string::npos);
    s.snapshot.dirty = false;
    persist_pending_snapshot(run_dir(), "r1", s);
    EXPECT_FALSE(exists(file));
    s.snapshot.dirty = true;
    persist_pending_snapshot(run_dir(), "r1", s);
    // The content equals what was written before the removal, so the removal must also end any
    // belief that step 4 is already on disk.
    EXPECT_NE(read(file).find("\"current_step\":4"), std::string::npos);
    // A state that replaced this one knows nothing of the file: it writes.
    std::filesystem::remove(dir_ / file);
    RunState next = fresh();
    next.snapshot.dirty = true;
    // Same step as the last write, so a record of it kept outside the run state would wrongly
    // suppress this one.
    next.current_step = 4;
    persist_pending_snapshot(run_dir(), "r1", next);
    EXPECT_TRUE(exists(file));
}

}  // namespace
}  // namespace velmora
