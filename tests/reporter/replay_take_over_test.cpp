#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <gtest/gtest.h>

#include "reporter/replay_take_over.hpp"

namespace velmora {
namespace {

TEST(ReplaySnapshot, RaisesTheRunsStepsAndNeverLowersThem) {
    struct Case {
        std::uint64_t current, next;  // the run's
        std::uint64_t want_current, want_next;
        bool dirty;
    };
    const Json replay = Json::parse(R"({"run_id":"r1","current_step":90,"next_implicit_step":91,"name":"old"})");
    for (const Case& c : {Case{10, 11, 90, 91, true}, Case{120, 121, 120, 121, true}, Case{95, 50, 95, 91, true}}) {
        RunState state;
        state.current_step = c.current;
        state.next_implicit_step = c.next;
        merge_replay_snapshot(state, replay);
        EXPECT_EQ(state.current_step, c.want_current);
        EXPECT_EQ(state.next_implicit_step, c.want_next);
        EXPECT_EQ(state.snapshot.dirty, c.dirty);
        EXPECT_EQ(state.name, "");  // the run's own fields are this reporter's
    }
    RunState acked;
    acked.current_step = 200;
    acked.snapshot.acked_by_resume(200);
    merge_replay_snapshot(acked, replay);
    EXPECT_FALSE(acked.snapshot.dirty);  // nothing new for the service
}

}  // namespace
}  // namespace velmora
