// The pure parts of the metric queries: the request body, the pager's
// refusal of paging that would never end, and the reply decoders.
#include "cloud/metric_queries.hpp"

#include <gtest/gtest.h>

#include "common/json_read.hpp"

namespace velmora {
namespace {

Json j(std::string_view text) { return parse_json(text).value(); }

TEST(MetricsQueryBody, MembersInOrderAndOnlyWhenSet) {
    MetricsQuery q;
    q.runs = {};
    q.format = "csv";
    q.metrics = std::vector<std::string>{};
    EXPECT_EQ(json_compact(metrics_query_body(q)), R"({"runs":[],"format":"csv"})");
    q.runs = {"a", ""};
    q.metrics = std::vector<std::string>{"loss"};
    q.resolution = "raw";
    q.after_step = 18446744073709551615ull;
    q.limit = 0;
    EXPECT_EQ(json_compact(metrics_query_body(q)),
              R"({"runs":["a",""],"format":"csv","metrics":["loss"],"resolution":"raw",)"
              R"("step_range":{"after":18446744073709551615},"limit":0})");
}

TEST(JsonMetricsPager, GathersRowsInPageOrder) {
    JsonMetricsPager pager;
    auto a = pager.take_page(j(R"({"data":[1,2],"continuation":"t1"})"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, std::optional<std::string>("t1"));
    auto b = pager.take_page(j(R"({"data":[{"x":3}],"continuation":"t2"})"));
    ASSERT_TRUE(b.ok());
    auto c = pager.take_page(j(R"({"data":[],"continuation":null})"));
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(*c);
    EXPECT_EQ(pager.finish(), R"({"data":[1,2,{"x":3}],"count":3})");
    JsonMetricsPager absent;
    EXPECT_FALSE(*absent.take_page(j(R"({"data":[]})")));
    EXPECT_EQ(absent.finish(), R"({"data":[],"count":0})");
}

TEST(JsonMetricsPager, RefusedPages) {
    struct Case {
        std::vector<const char*> pages;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{R"({"data":[],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":[1],"continuation":"t"})", R"({"data":[2],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":{}})"}, "Invalid JSON metrics response: missing data array"},
        {{R"([1,2])"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"data":[1],"continuation":5})"}, "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1],"continuation":false})"}, "Invalid JSON metrics response: continuation must be a string"},
    };
    for (const auto& c : cases) {
        JsonMetricsPager pager;
        Result<std::optional<std::string>> last = std::optional<std::string>{};
        for (const char* page : c.pages) last = pager.take_page(j(page));
        ASSERT_FALSE(last.ok()) << c.pages.back();
        EXPECT_EQ(last.error().display(), c.message);
    }
}

// The document of pages read as text must be the document of the same pages
// read into trees and written by the JSON writer, in both layouts.
std::string pages_via_trees(const std::vector<std::string>& pages, JsonLayout layout) {
    Json rows = Json::array();
    for (const auto& page : pages) {
        Json p = j(page);
        for (const auto& row : p["data"]) rows.push_back(row);
    }
    Json doc = Json::object();
    doc["data"] = rows;
    doc["count"] = rows.size();
    return layout == JsonLayout::PrettyLine ? json_pretty(doc) + "\n" : json_compact(doc);
}

TEST(JsonMetricsPager, PageTextGivesTheWritersDocument) {
    const std::vector<std::vector<std::string>> cases = {
        {R"({"data":[]})"},
        {R"({"continuation":"a","data":[{"step":1,"value":0.5,"wall_time":"2026-01-01T00:00:00Z"}]})",
         R"({"data":[],"continuation":null})"},
        {R"( { "data" : [ 1 , -0 , -0.0 , 1E2 , 1e300 , 0.1 , 12345678901234567890 , 123456789012345678901 ,
              -9223372036854775808 , 2.5e-7 , true , false , null , "" ] } )"},
        {R"({"data":[{"s":"tab\tline\nquote\" back\\ \u0001 \u00e9 \ud83d\ude00 \/"},{"":{}},[],[[]],{"a":[{}]}],)"
         R"("other":{"data":[1],"x":[{"y":null}]},"continuation":"b"})",
         R"({"data":[{"nested":{"deep":[1,{"k":[2,3]}]},"e":[],"o":{}}]})"},
        // A repeated name keeps its first place and its last value.
        {R"({"data":[{"a":1,"b":2,"a":3}],"continuation":"c"})", R"({"data":[{"x":{"k":1,"k":[2]}}]})"},
        {R"({"data":[5],"data":[6,7]})"},
    };
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::PrettyLine}) {
        for (const auto& pages : cases) {
            JsonMetricsPager pager(layout);
            for (const auto& page : pages) ASSERT_TRUE(pager.take_page_text(page).ok()) << page;
            EXPECT_EQ(pager.finish(), pages_via_trees(pages, layout)) << pages[0];
            // Written out page by page, the pieces make the same document.
            JsonMetricsPager streamed(layout);
            std::string pieces;
            const QueryBytesSink sink = [&pieces](std::string_view piece) {
                pieces.append(piece);
                return ok_status();
            };
            for (const auto& page : pages) {
                ASSERT_TRUE(streamed.take_page_text(page).ok()) << page;
                ASSERT_TRUE(streamed.drain(sink).ok());
            }
            EXPECT_EQ(pieces + streamed.finish(), pages_via_trees(pages, layout)) << pages[0];
        }
    }
    JsonMetricsPager pretty(JsonLayout::PrettyLine);
    ASSERT_TRUE(pretty.take_page_text(R"({"data":[{"step":1,"value":1e16,"t":[1,{}]}],"continuation":"c"})").ok());
    ASSERT_TRUE(pretty.take_page_text(R"({"data":[2]})").ok());
    EXPECT_EQ(pretty.finish(),
              "{\n  \"data\": [\n    {\n      \"step\": 1,\n      \"value\": 1e16,\n      \"t\": [\n        1,\n"
              "        {}\n      ]\n    },\n    2\n  ],\n  \"count\": 2\n}\n");
    JsonMetricsPager empty(JsonLayout::PrettyLine);
    EXPECT_EQ(empty.finish(), "{\n  \"data\": [],\n  \"count\": 0\n}\n");
}

TEST(JsonMetricsPager, PageTextErrors) {
    struct Case {
        std::vector<const char*> pages;
        const char* message;  // prefix
    };
    const std::vector<Case> cases = {
        {{""}, "Invalid JSON response: parse error at line 1, column 1: syntax error"},
        {{R"({"data":[1]} x)"}, "Invalid JSON response: parse error at line 1, column 14: syntax error"},
        {{R"({"data":[1],"continuation":"t"})", R"({"data":[1],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":[],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":{}})"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"data":[1],"data":2})"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"rows":[1]})"}, "Invalid JSON metrics response: missing data array"},
        {{R"([{"data":[1]}])"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"data":[1],"continuation":["t"]})"}, "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1],"continuation":1.5})"}, "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1e400]})"}, "Invalid JSON response: [json.exception.out_of_range.406] number overflow"},
    };
    for (const auto& c : cases) {
        JsonMetricsPager pager;
        Result<std::optional<std::string>> last = std::optional<std::string>{};
        for (const char* page : c.pages) last = pager.take_page_text(page);
        ASSERT_FALSE(last.ok()) << c.pages.back();
        EXPECT_EQ(last.error().display().rfind(c.message, 0), 0u) << last.error().display();
    }
    JsonMetricsPager pager;
    auto ok = pager.take_page_text(R"({"data":[1],"continuation":"a","continuation":"b"})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, std::optional<std::string>("b"));
}

TEST(MetricReplies, SummaryAndCurrentStep) {
    EXPECT_EQ(pick_run_summary(j(R"({"r1":[1]})"), "r1").value(), j("[1]"));
    EXPECT_EQ(pick_run_summary(j("{}"), "r1").error().display(),
              "Metrics summary response did not include run 'r1'");
    EXPECT_FALSE(pick_run_summary(j("[]"), "r1").ok());

    EXPECT_EQ(*current_step_from_run(j(R"({"current_step":-1,"currentStep":7})")), 7u);
    EXPECT_EQ(*current_step_from_run(j(R"({"query_current_step":"5","queryCurrentStep":100001})")), 100001u);
    for (const char* bad : {R"({"currentStep":7.5})", "{}", "null", R"({"current_step":null})"}) {
        EXPECT_EQ(current_step_from_run(j(bad)).error().display(),
                  "Run response did not include query_current_step/queryCurrentStep/current_step/currentStep")
            << bad;
    }
}

TEST(MetricReplies, RowsKeepOnlyPointMembersInOrder) {
    auto doc = decode_metrics_query_rows(j(R"({"data":[{"max_value":3,"other":1,"step":1,"value":null}]})"),
                                         "loss", "raw");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(json_compact(*doc),
              R"({"metric":"loss","resolution":"raw","datapoints":[{"step":1,"value":null,"max_value":3}]})");
    EXPECT_EQ(decode_metrics_query_rows(j(R"({"data":[{}, 1]})"), "m", "raw").error().display(),
              "Metrics query response contained a non-object row");
    EXPECT_EQ(decode_metrics_query_rows(j(R"({"rows":[]})"), "m", "raw").error().display(),
              "Metrics query response did not contain a 'data' array");
}

TEST(ReadApiUrls, PercentEncodingAndRefusedSegments) {
    EXPECT_EQ(percent_encode("my proj/x"), "my%20proj%2Fx");
    EXPECT_EQ(percent_encode("a+b"), "a%2Bb");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
    for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(check_path_segment("run ID", bad).ok()) << bad;
    for (const char* fine : {"...", ".a", "a..", "%2e"}) EXPECT_TRUE(check_path_segment("run ID", fine).ok());
}

TEST(ReadApiClient, TrailingSlashesGoAndTheKeyStays) {
    auto c = new_read_api_client(" key ", "http://m///", "/", "http://meta");
    EXPECT_EQ(c.api_key, " key ");
    EXPECT_EQ(c.metrics_url, "http://m");
    EXPECT_EQ(c.assets_url, "");
    EXPECT_EQ(c.metadata_url, "http://meta");
    EXPECT_EQ(decode_read_api_reply("").error().display().rfind("Invalid JSON response: ", 0), 0u);
    EXPECT_EQ(*decode_read_api_reply(R"("text")"), Json("text"));
}

}  // namespace
}  // namespace velmora
