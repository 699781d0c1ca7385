/*
 * Pins how a run's snapshot JSON is merged with other values so that its step counters do not go
 * backwards. The overlay and raise functions take two snapshots, the subset function reduces one,
 * and u64_field reads a single counter strictly. Where results are compared as compact text, key
 * order counts as well as values.
 */
#include "sync_state/snapshot_fields.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(SnapshotFields, OverlayRaisesStepsOnlyUpwardsInPlace) {
    Json existing = j(R"({"run_id":"old","current_step":10,"name":"keep","next_implicit_step":3})");
    EXPECT_EQ(json_compact(overlay_snapshot_fields(j(R"({"run_id":"r","current_step":7})"), existing)),
              R"({"run_id":"r","current_step":10,"name":"keep","next_implicit_step":3})");
    // Steps rise from 10 to 12 and from 3 to 15, but the existing name wins over the new one;
    // tags, absent before, goes last.
    EXPECT_EQ(json_compact(overlay_snapshot_fields(
                  j(R"({"run_id":"r","current_step":12,"next_implicit_step":15,"name":"new","tags":["a"]})"),
                  existing)),
              R"({"run_id":"r","current_step":12,"name":"keep","next_implicit_step":15,"tags":["a"]})");
}

TEST(SnapshotFields, OverlayWithoutObjectsReturnsFields) {
    Json fields = j(R"({"run_id":"r","current_step":1})");
    EXPECT_EQ(overlay_snapshot_fields(fields, std::nullopt), fields);
    EXPECT_EQ(overlay_snapshot_fields(fields, j("[1]")), fields);
    EXPECT_EQ(overlay_snapshot_fields(j("5"), j(R"({"a":1})")), j("5"));
}

TEST(SnapshotFields, RaiseStepFields) {
    Json base = step_fields_snapshot("r", 5, 6);
    // No integer current_step in the update: unchanged, even with a larger next step.
    EXPECT_EQ(raise_step_fields(base, j(R"({"next_implicit_step":99})")), base);
    EXPECT_EQ(raise_step_fields(base, j(R"({"current_step":"9","next_implicit_step":99})")), base);
    EXPECT_EQ(raise_step_fields(base, std::nullopt), base);
    // current_step alone raises both.
    EXPECT_EQ(json_compact(raise_step_fields(base, j(R"({"current_step":20})"))),
              R"({"run_id":"r","current_step":20,"next_implicit_step":20})");
    // The two fields are compared separately: 2 is below 5 and changes nothing, while 30 replaces
    // 6.
    EXPECT_EQ(json_compact(raise_step_fields(base, j(R"({"current_step":2,"next_implicit_step":30})"))),
              R"({"run_id":"r","current_step":5,"next_implicit_step":30})");
}

TEST(SnapshotFields, IdempotentSubset) {
    // The missing next_implicit_step is filled from current_step, 5, and run_id moves to the front
    // whatever the input order.
    EXPECT_EQ(json_compact(idempotent_snapshot_fields(
                  j(R"({"warnings":[],"notes":"n","run_id":"r","current_step":5,"x":1})"))),
              R"({"run_id":"r","current_step":5,"notes":"n","next_implicit_step":5})");
    EXPECT_EQ(idempotent_snapshot_fields(j("[1,2]")), j("[1,2]"));
}

TEST(SnapshotFields, U64Field) {
    // The largest 64-bit value must come back exact, which a double could not hold; 1.0 is refused
    // although it is whole.
    Json o = j(R"({"a":18446744073709551615,"b":-1,"c":1.0,"d":"1"})");
    EXPECT_EQ(u64_field(o, "a"), std::uint64_t{18446744073709551615ULL});
    EXPECT_EQ(u64_field(o, "b"), std::nullopt);
    EXPECT_EQ(u64_field(o, "c"), std::nullopt);
    EXPECT_EQ(u64_field(o, "d"), std::nullopt);
    EXPECT_EQ(u64_field(o, "missing"), std::nullopt);
}

}  // namespace
}  // namespace velmora
