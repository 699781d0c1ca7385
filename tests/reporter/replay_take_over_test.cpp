#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <gtest/gtest.h>

#include "reporter/replay_take_over.hpp"

namespace velmora {
namespace {

TEST(ReplaySnapshot, RaisesTheRunsStepsAndNeverLowersThem) {
    struct Case {
        std::uint64_t current, next;  // the run's
        std::uint64_t acked;          // the step the service holds already
        std::uint64_t want_current, want_next;
        bool dirty;
    };
    const Json replay = Json::parse(R"({"run_id":"r1","current_step":90,"next_implicit_step":91,"name":"old"})");
    for (const Case& c : {Case{10, 11, 0, 90, 91, true}, Case{120, 121, 0, 120, 121, true},
                          Case{95, 50, 0, 95, 91, true}, Case{10, 11, 89, 90, 91, true},
                          // Nothing new for the service.
                          Case{200, 201, 200, 200, 201, false}, Case{10, 11, 90, 90, 91, false}}) {
        SCOPED_TRACE(::testing::Message() << c.current << " " << c.next << " acked " << c.acked);
        RunState state;
        state.current_step = c.current;
        state.next_implicit_step = c.next;
        state.snapshot.acked_by_resume(c.acked);
        merge_replay_snapshot(state, replay);
        EXPECT_EQ(state.current_step, c.want_current);
        EXPECT_EQ(state.next_implicit_step, c.want_next);
        EXPECT_EQ(state.snapshot.dirty, c.dirty);
        EXPECT_EQ(state.name, "");  // the run's own fields are this reporter's
    }
}

}  // namespace
}  // namespace velmora
