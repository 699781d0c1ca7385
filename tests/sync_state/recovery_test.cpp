/*
 * Checks how a run's log records, given as packed payloads in log order, fold into a variant
 * holding either a replayed run or the finding that no init was there. Order matters throughout:
 * an init opens the run, updates amend it, and a names record changes the metric names given to
 * the scalar records after it. The payloads are passed in memory, so no log file or framing takes
 * part.
 */
#include "sync_state/recovery.hpp"

#include <gtest/gtest.h>

#include "sync/wal_fixture.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

std::vector<std::string> payloads(const std::vector<J>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(pack(r));
    return out;
}

TEST(WalReplay, RecordsBeforeInitAreDropped) {
    auto wal = replay_wal_payloads(payloads({m_record(1, 1.0, {1.0}), init_record({"loss"}),
                                             m_record(2, 2.0, {2.0})}),
                                   "r1");
    // The pointer form lets a wrong alternative fail the assertion below instead of throwing, as
    // std::get does in later tests.
    auto* r = std::get_if<WalReplayed>(&wal);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->scalar_records.size(), 1u);
    EXPECT_EQ(r->scalar_records[0].step, 2u);
    EXPECT_EQ(r->scalar_records[0].metric_names, std::vector<std::string>{"loss"});
}

// A later init resets the run's details, so the first one's updated notes are gone, but the scalar
// record before it stays under the names then in force.
TEST(WalReplay, SecondInitReplacesFirstAndItsUpdates) {
    J update{{"type", "update"}, {"fields", {{"name", "renamed"}, {"notes", "n"}}}};
    auto wal = replay_wal_payloads(
        payloads({init_record({"a"}, "first"), m_record(1, 1.0, {1.0}), update, init_record({"b"}, "second"),
                  m_record(2, 2.0, {2.0})}),
        "r1");
    auto& r = std::get<WalReplayed>(wal);
    EXPECT_EQ(r.init.name, "second");
    EXPECT_FALSE(r.init.notes.has_value());
    ASSERT_EQ(r.scalar_records.size(), 2u);
    EXPECT_EQ(r.scalar_records[0].metric_names, std::vector<std::string>{"a"});
    EXPECT_EQ(r.scalar_records[1].metric_names, std::vector<std::string>{"b"});
}

TEST(WalReplay, UpdatesAmendNameTagsAndNotes) {
    auto wal = replay_wal_payloads(
        payloads({init_record({}),
                  J{{"type", "update"}, {"fields", {{"name", "x"}, {"notes", "keep"}, {"tags", {{"k", 1}}}}}},
                  J{{"type", "update"}, {"fields", {{"name", 5}, {"notes", nullptr}, {"tags", J::array()}}}}}),
        "r1");
    auto& r = std::get<WalReplayed>(wal);
    EXPECT_EQ(r.init.name, "x");  // a number is no name
    // An explicit null clears the notes the earlier update set.
    EXPECT_FALSE(r.init.notes.has_value());
    EXPECT_EQ(r.init.tags, Json::array());
}

// Steps are maxima, not last values: 100, 50 and 130 give 130, and the "ns" of 120 is overtaken by
// the histogram's 130.
TEST(WalReplay, StepMaximaAndNamesRecords) {
    J with_ns = m_record(100, 1.0, {1.0});
    with_ns["ns"] = 120;
    auto wal = replay_wal_payloads(
        payloads({init_record({"a"}), with_ns, J{{"type", "metric_names"}, {"metric_names", {"b", "c"}}},
                  m_record(50, 1.0, {1.0, 2.0}), histogram_record("h", 130, 2.0),
                  J{{"type", "config"}, {"data", {{"lr", 1}}}}}),
        "r1");
    auto& r = std::get<WalReplayed>(wal);
    EXPECT_EQ(r.current_step, 130u);
    EXPECT_EQ(r.next_implicit_step, 130u);
    ASSERT_EQ(r.scalar_records.size(), 2u);
    EXPECT_EQ(r.scalar_records[1].metric_names, (std::vector<std::string>{"b", "c"}));
    ASSERT_EQ(r.histogram_records.size(), 1u);
    EXPECT_EQ(r.histogram_records[0].step_watermark, 130u);
}

// None of the three payloads supplies an init, and the result is still a value, not an exception.
TEST(WalReplay, NoInitAndUndecodableRecords) {
    auto wal = replay_wal_payloads({std::string("\x01", 1), pack(m_record(1, 1.0, {1.0})), ""}, "r1");
    EXPECT_TRUE(std::holds_alternative<WalNoInit>(wal));
}

TEST(WalReplay, ClearReplayedRowsKeepsInitAndNextStep) {
    J m = m_record(7, 1.0, {1.0});
    m["ns"] = 9;
    auto wal = replay_wal_payloads(payloads({init_record({"a"}), m}), "r1");
    clear_replayed_rows(wal);
    auto& r = std::get<WalReplayed>(wal);
    EXPECT_TRUE(r.scalar_records.empty());
    EXPECT_EQ(r.current_step, 0u);
    // Comes from "ns", 9, not from the record's step, 7, and outlives the rows while the current
    // step returns to 0.
    EXPECT_EQ(r.next_implicit_step, 9u);
    EXPECT_EQ(r.init.project, "proj");
}

}  // namespace
}  // namespace velmora
