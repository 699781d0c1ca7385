/*
 * Checks how a stop event in JSON is turned into a short status text and a final run status, and
 * how such events are built from a status or a reason. Reading must cope with any JSON value, so
 * missing members, wrong types and even null have a defined result. Building and reading are then
 * joined, since a built event must map back to the status it came from.
 */
#include <gtest/gtest.h>

#include "cloud/stop_event.hpp"
#include "json/json_write.hpp"

namespace velmora {
namespace {

// An exit code counts only if it is a whole number that fits a signed 64-bit integer. 2.5, "3" and
// 9223372036854775808, one past the largest, are read as 0 and so end as finished. A finish status
// that is a string is passed on unchanged, even when empty.
TEST(StopEvent, StatusTextAndFinalStatusOfEveryKind) {
    struct Case {
        const char* event;
        const char* status_text;
        const char* final_status;
    };
    const Case cases[] = {
        {R"({"kind":"exit","payload":{"code":-9}})", "exit(-9)", "failed"},
        {R"({"kind":"exit","payload":{"code":0}})", "exit(0)", "finished"},
        {R"({"kind":"exit","payload":{"code":1}})", "exit(1)", "failed"},
        {R"({"kind":"exit"})", "exit(0)", "finished"},
        {R"({"kind":"exit","payload":{"code":2.5}})", "exit(0)", "finished"},
        {R"({"kind":"exit","payload":{"code":"3"}})", "exit(0)", "finished"},
        {R"({"kind":"exit","payload":{"code":9223372036854775807}})",
         "exit(9223372036854775807)", "failed"},
        {R"({"kind":"exit","payload":{"code":9223372036854775808}})", "exit(0)", "finished"},
        {R"({"kind":"exit","payload":{"code":-9223372036854775808}})",
         "exit(-9223372036854775808)", "failed"},
        {R"({"kind":"finish","payload":{"status":"killed"}})", "killed", "killed"},
        {R"({"kind":"finish","payload":{"status":""}})", "", ""},
        {R"({"kind":"finish","payload":{"status":7}})", "finish", "finished"},
        {R"({"kind":"finish"})", "finish", "finished"},
        {R"({"kind":"exception"})", "exception", "failed"},
        {R"({"kind":"lost_process","payload":{}})", "lost_process", "crashed"},
        {R"({"kind":"preempted"})", "preempted", "failed"},
        {R"({"payload":{"code":1}})", "unknown", "failed"},
        {R"({"kind":3})", "unknown", "failed"},
        {R"("finished")", "unknown", "failed"},
        {R"(null)", "unknown", "failed"},
    };
    for (const auto& c : cases) {
        Json ev = Json::parse(c.event);
        EXPECT_EQ(stop_status_from_event(ev), c.status_text) << c.event;
        EXPECT_EQ(final_status_from_event(ev), c.final_status) << c.event;
    }
}

TEST(StopEvent, BuiltEventsKeepTheirMemberOrder) {
    // Comparing the compact text, not the parsed values, is what fixes the member order.
    EXPECT_EQ(json_compact(stop_event_from_status("crashed", 1234)),
              R"({"kind":"finish","at":1234,"payload":{"status":"crashed","userPayload":null}})");
    EXPECT_EQ(json_compact(lost_process_stop_event("SDK disconnected", 99)),
              R"({"kind":"lost_process","at":99,"payload":{"suspectedReason":"SDK disconnected"}})");
    // A rebuilt event maps back to the status it stands for.
    EXPECT_EQ(final_status_from_event(stop_event_from_status("killed", 1)), "killed");
    EXPECT_EQ(final_status_from_event(lost_process_stop_event("x", 1)), "crashed");
}

TEST(StopEvent, NowIsInMilliseconds) {
    auto now = unix_now_ms();
    // The bounds tell the units apart: present time is about 1.7e9 in seconds, below the lower
    // bound, and about 1.7e15 in microseconds, above the upper one.
    EXPECT_GT(now, 1'600'000'000'000ULL);
    EXPECT_LT(now, 10'000'000'000'000ULL);
    EXPECT_TRUE(lost_process_stop_event("r")["at"].is_number_unsigned());
}

}  // namespace
}  // namespace velmora
