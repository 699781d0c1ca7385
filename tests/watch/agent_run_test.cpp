#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "watch/agent_run.hpp"
#include "watch/convex_value.hpp"
#include "watch_test_runs.hpp"

namespace velmora {
namespace {

using testing::in_place;
using testing::parse;

// A whole record as the backend sends it; the reader takes every plain
// number as the float the Convex value is.
Json wire_run() {
    return (parse(R"({
        "externalId": "r1", "name": "n", "stop": null, "reporterLiveness": "fresh",
        "pythonLiveness": "unknown", "currentStep": 12, "startedAt": 1000, "updatedAt": null,
        "lastDataAt": 2000, "projectId": "p", "projectName": "proj", "tags": {"a": "b"},
        "notes": null, "userName": null, "parentRunId": null, "forkStep": null,
        "warningCount": 1, "warnings": [{"ts": 5, "message": "m", "level": "error"}],
        "_creationTime": 1.5, "extra": {"x": [1, 2]}})"));
}

TEST(AgentRun, ReadsTheWireFormWithFloatsAndIntegers) {
    Json v = wire_run();
    v["startedAt"] = convex_integer_json(1000);
    auto r = read_agent_run(in_place(v));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->external_id, "r1");
    EXPECT_EQ(r->current_step, 12u);
    EXPECT_EQ(r->started_at, 1000u);
    EXPECT_FALSE(r->updated_at);
    EXPECT_EQ(r->last_data_at, 2000u);
    EXPECT_EQ(r->python_liveness, PythonLiveness::Unknown);
    EXPECT_EQ(r->updated_or_started(), 1000u);
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_EQ(r->warnings[0].level, WarningLevel::Error);
    EXPECT_EQ(r->tags->at("a"), "b");
}

TEST(AgentRun, UnsignedMembersAcceptWholeValuesOnly) {
    struct Case {
        Json value;
        std::optional<std::uint64_t> expected;
        std::string error;
    };
    const Case cases[] = {
        {Json(12), 12, ""},
        {Json(12.0), 12, ""},
        {convex_integer_json(1700000000000), 1700000000000ull, ""},
        {Json(-1), std::nullopt, "invalid value: floating point `-1.0`, expected u64"},
        {Json(18446744073709551615ull), std::nullopt,
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {Json(-3.0), std::nullopt, "invalid value: floating point `-3.0`, expected u64"},
        {Json(1.5), std::nullopt, "invalid type: floating point `1.5`, expected u64"},
        {convex_integer_json(-5), std::nullopt, "invalid value: integer `-5`, expected u64"},
        {parse(R"({"$float": "AAAAAAAA+H8="})"), std::nullopt, "invalid type: map, expected u64"},
        {Json("7"), std::nullopt, "invalid type: string \"7\", expected u64"},
        {Json(1.8446744073709552e19), std::nullopt, "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = read_u64_value(in_place(c.value));
        if (c.expected) {
            ASSERT_TRUE(r) << c.value.dump();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r) << c.value.dump();
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(AgentRun, ReadingErrors) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"empty object", [](Json& v) { v = Json::object(); }, "missing field `externalId`"},
        {"null name", [](Json& v) { v["name"] = nullptr; }, "invalid type: null, expected a string"},
        {"no warnings", [](Json& v) { v.erase("warnings"); v["warningCount"] = 0.0; }, "missing field `warnings`"},
        {"reporter unknown", [](Json& v) { v["reporterLiveness"] = "unknown"; },
         "unknown variant `unknown`, expected `fresh` or `stale`"},
        {"python bad", [](Json& v) { v["pythonLiveness"] = "dead"; },
         "unknown variant `dead`, expected one of `fresh`, `stale`, `unknown`"},
        {"liveness number", [](Json& v) { v["pythonLiveness"] = 1.0; },
         "invalid type: floating point `1.0`, expected string or map"},
        {"negative step", [](Json& v) { v["currentStep"] = -1; }, "invalid value: floating point `-1.0`, expected u64"},
        {"fatal level", [](Json& v) { v["warnings"][0]["level"] = "fatal"; },
         "unknown variant `fatal`, expected `warning` or `error`"},
        {"numeric tag", [](Json& v) { v["tags"]["n"] = 1.0; }, "invalid type: floating point `1.0`, expected a string"},
        {"stop without at", [](Json& v) { v["stop"] = parse(R"({"kind": "exit", "payload": null})"); },
         "missing field `at`"},
        {"short array", [](Json& v) { v = parse(R"(["r1", "n"])"); },
         "invalid length 2, expected struct AgentRun with 18 elements"},
        {"not a record", [](Json& v) { v = Json("x"); }, "invalid type: string \"x\", expected struct AgentRun"},
    };
    for (const auto& c : cases) {
        Json v = wire_run();
        c.change(v);
        auto r = read_agent_run(in_place(v));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
}

TEST(AgentRun, ArrayFormAndNullPayload) {
    Json v = wire_run();
    v["stop"] = parse(R"({"kind": "finish", "at": 9.0, "payload": null})");
    Json array = Json::array();
    for (auto& [k, m] : v.items()) {
        if (k == "_creationTime" || k == "extra") continue;
        array.push_back(m);
    }
    auto r = read_agent_run(in_place(array));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->stop);
    EXPECT_EQ(r->stop->kind, "finish");
    EXPECT_EQ(r->stop->at, 9u);
    EXPECT_EQ(r->stop->payload, "null");
}

TEST(AgentRun, OneBadRecordFailsTheListing) {
    Json list = Json::array({wire_run(), wire_run()});
    list[1]["currentStep"] = 0.5;
    EXPECT_FALSE(read_agent_runs(in_place(list)));
    EXPECT_FALSE(read_agent_runs(in_place(Json::object())));
    EXPECT_TRUE(read_agent_runs(in_place(Json::array())));
}

TEST(ConvexValue, Base64AndIntegers) {
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{137}, std::int64_t{-1}, INT64_MAX, INT64_MIN})
        EXPECT_EQ(convex_integer(in_place(convex_integer_json(v))), v);
    EXPECT_EQ(convex_integer_json(1)["$integer"], "AQAAAAAAAAA=");
    EXPECT_FALSE(convex_integer(in_place(parse(R"({"$integer": "AQAA"})"))));
}

TEST(ConvexValue, ArgumentsBecomeFloats) {
    auto v = json_to_convex(parse(R"({"limit": 500, "s": "x", "l": [1, true, null]})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(json_compact(*v), R"({"limit":500.0,"s":"x","l":[1.0,true,null]})");
    EXPECT_FALSE(json_to_convex(parse(R"({"$bad": 1})")));
}

}  // namespace
}  // namespace velmora
