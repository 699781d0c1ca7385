// The run pipeline's own rules: which W&B states finish a run on the
// platform, and when a run finished.
#include <gtest/gtest.h>

#include "import_job/pipeline.hpp"

namespace velmora {
namespace {

TEST(FinishEvent, OnlyFinishedStatesWithATimeGiveOne) {
    struct Case {
        const char* state;
        bool has_time;
        const char* status;  // nullptr: no finish event
    };
    const Case cases[] = {
        {"finished", true, "finished"}, {"Finished", true, "finished"}, {"CRASHED", true, "crashed"},
        {"killed", true, "killed"},     {"failed", true, "failed"},     {"running", true, nullptr},
        {"", true, nullptr},            {"finished", false, nullptr},   {"finishing", true, nullptr},
    };
    for (const auto& c : cases) {
        auto event = build_finish_event_payload(c.state, c.has_time, 1709287200123);
        if (c.status == nullptr) {
            EXPECT_FALSE(event.has_value()) << c.state;
            continue;
        }
        ASSERT_TRUE(event.has_value()) << c.state;
        EXPECT_EQ(json_compact(*event),
                  std::string(R"({"kind":"finish","at":1709287200123,"payload":{"status":")") + c.status +
                      R"(","userPayload":{"source":"wandb","wandb_state":")" + c.state + R"("}}})");
    }
}

TEST(FinishedAt, HeartbeatThenCreatedAtWithTheirOffsets) {
    WandbRun run;
    run.createdAt = "2024-03-01T10:00:00Z";
    EXPECT_EQ(wandb_run_finished_at_ms(run), 1709287200000);
    run.heartbeatAt = "2024-03-01T12:00:00.5679+02:00";
    EXPECT_EQ(wandb_run_finished_at_ms(run), 1709287200567);
    // A heartbeat without an offset does not parse: createdAt is used.
    run.heartbeatAt = "2024-03-01T12:00:00";
    EXPECT_EQ(wandb_run_finished_at_ms(run), 1709287200000);
    run.createdAt = "2024-03-01T10:00:00";
    EXPECT_FALSE(wandb_run_finished_at_ms(run).has_value());
}

}  // namespace
}  // namespace velmora
