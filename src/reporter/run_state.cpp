/*
 * Builds a run state from an init message and lets a later init's state inherit the unsent work of
 * the one it replaces.
 */
#include "reporter/run_state.hpp"

#include <utility>

namespace velmora {

RunState run_state_from_init(const InitMessage& init, std::uint64_t now_ms) {
    RunState s;
    s.auto_expire_seconds = init.auto_expire_seconds;
    s.fork_step = init.fork_step;
    s.project = init.project;
    s.name = init.name;
    s.metric_names = init.metric_names;
    s.notes = init.notes;
    s.group = init.group;
    s.job_type = init.job_type;
    s.resume = init.resume;
    s.fork_from = init.fork_from;
    s.tags = init.tags;
    s.config = init.config;
    s.sys = init.sys;
    s.git = init.git;
    s.last_sdk_heartbeat_ms = now_ms;
    // With fork_step 40 the implicit counter starts at 40, without one at 0.
    s.next_implicit_step = init.fork_step.value_or(0);
    return s;
}

void take_over_unsent(RunState& earlier, RunState& next) {
    next.epoch = earlier.epoch + 1;
    next.buffers = std::move(earlier.buffers);
    // A moved-from optional stays engaged, so the exchange is what leaves earlier.spill inactive.
    next.spill = std::exchange(earlier.spill, WalSpill{});
    next.flush.take_over(earlier.flush);
}

}  // namespace velmora
