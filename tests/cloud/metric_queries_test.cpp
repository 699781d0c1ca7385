// The pure parts of the metric queries: the request body, the pager (its
// document, its refusals, its bounds), and the reply decoders.
#include "cloud/metric_queries.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "files/temp_file.hpp"

namespace velmora {
namespace {

Json j(std::string_view text) { return parse_json(text).value(); }
JsonView view(std::string_view text) { return JsonView::parse(std::string(text)).value(); }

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

// Pages through a pager as a query does, each page from a file of its own,
// into one text that the pager cuts back when it asks: the document, ended
// once every page was taken, or the first error.
struct Paged {
    std::string document;
    Result<std::optional<std::string>> last = std::optional<std::string>{};
    int cuts = 0;
};

Paged page_through(const std::vector<std::string>& pages, JsonLayout layout = JsonLayout::Compact) {
    Paged p;
    JsonMetricsPager pager(
        layout,
        [&p](std::string_view piece) {
            p.document.append(piece);
            return ok_status();
        },
        [&p](std::uint64_t size) {
            EXPECT_LE(size, p.document.size());
            p.document.resize(std::size_t(size));
            ++p.cuts;
            return ok_status();
        });
    for (const auto& page : pages) {
        TempFile file = TempFile::create().value();
        EXPECT_TRUE(file.append(page).ok());
        p.last = pager.take_page(file.fd());
        if (!p.last) return p;
    }
    EXPECT_TRUE(pager.finish().ok());
    return p;
}

TEST(JsonMetricsPager, GathersRowsInPageOrder) {
    Paged p = page_through({R"({"data":[1,2],"continuation":"t1"})", R"({"data":[{"x":3}],"continuation":"t2"})",
                            R"({"data":[],"continuation":null})"});
    ASSERT_TRUE(p.last.ok());
    EXPECT_FALSE(*p.last);
    EXPECT_EQ(p.document, R"({"data":[1,2,{"x":3}],"count":3})");
    Paged absent = page_through({R"({"data":[]})"});
    EXPECT_FALSE(*absent.last);
    EXPECT_EQ(absent.document, R"({"data":[],"count":0})");
}

TEST(JsonMetricsPager, RefusedPages) {
    struct Case {
        std::vector<std::string> pages;
        std::string message;  // prefix
    };
    const std::string deep = std::string(2047, '[') + std::string(2047, ']');
    const std::vector<Case> cases = {
        {{""}, "Invalid JSON response: parse error at line 1, column 1: syntax error"},
        {{R"({"data":[1]} x)"}, "Invalid JSON response: parse error at line 1, column 14: syntax error"},
        // A syntax error comes before what the page would mean.
        {{R"({"data":{}} x)"}, "Invalid JSON response: parse error at line 1, column 13: syntax error"},
        {{R"({"data":[1],"continuation":"t"})", R"({"data":[1],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":[],"continuation":"t"})"},
         "Invalid JSON metrics response: pagination did not advance for continuation t"},
        {{R"({"data":{}})"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"data":[1],"data":2})"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"rows":[1]})"}, "Invalid JSON metrics response: missing data array"},
        {{R"([{"data":[1]}])"}, "Invalid JSON metrics response: missing data array"},
        {{R"(5)"}, "Invalid JSON metrics response: missing data array"},
        {{R"({"data":[1],"continuation":5})"}, "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1],"continuation":["t"]})"}, "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1],"continuation":"a","continuation":1.5})"},
         "Invalid JSON metrics response: continuation must be a string"},
        {{R"({"data":[1e400]})"}, "Invalid JSON response: [json.exception.out_of_range.406] number overflow"},
        // Deeper than 2048 levels, wherever it is: read no further.
        {{R"({"data":[)" + deep + "]}"}, "Invalid JSON response: JSON nested deeper than 2048 levels"},
        {{R"({"data":[1],"other":[)" + deep + "]}"}, "Invalid JSON response: JSON nested deeper than 2048 levels"},
        {{"[[" + deep + "]] x"}, "Invalid JSON response: JSON nested deeper than 2048 levels"},
        // A row kept is at most 64 KiB of the page, a number 1 KiB, a token 64 KiB.
        {{R"({"data":[")" + std::string((64 << 10) - 1, 'r') + R"("]})"},
         "Invalid JSON metrics response: a row longer than 65536 bytes"},
        {{R"({"data":[[)" + std::string((64 << 10) - 1, ' ') + R"(]]})"},
         "Invalid JSON metrics response: a row longer than 65536 bytes"},
        {{R"({"data":[1],"x":)" + std::string(1025, '9') + "}"},
         "Invalid JSON metrics response: a number longer than 1024 bytes"},
        {{R"({"data":[1],"continuation":")" + std::string((64 << 10) + 1, 't') + R"("})"},
         "Invalid JSON metrics response: continuation longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        Paged p = page_through(c.pages);
        ASSERT_FALSE(p.last.ok()) << c.pages.back().substr(0, 60);
        EXPECT_EQ(p.last.error().display().rfind(c.message, 0), 0u) << p.last.error().display();
        // A page that fails leaves nothing of itself.
        EXPECT_EQ(p.document, c.pages.size() == 1 ? "" : R"({"data":[1)") << c.message;
    }
    // At the bounds: read.
    const std::string widest = R"([")" + std::string((64 << 10) - 4, 'r') + R"("])";
    const std::string longest = "1." + std::string(1022, '0');
    Paged bounds = page_through({R"({"data":[)" + widest + "," + longest + R"(],"x":)" + longest +
                                 R"(,"continuation":")" + std::string(64 << 10, 't') + R"("})"});
    ASSERT_TRUE(bounds.last.ok()) << bounds.last.error().display();
    Paged last_wins = page_through({R"({"data":[1],"continuation":"a","continuation":"b","continuation":5,)"
                                    R"("continuation":"c"})"});
    ASSERT_TRUE(last_wins.last.ok());
    EXPECT_EQ(*last_wins.last, std::optional<std::string>("c"));
    // 2048 levels are read: the page, the data array and 2046 in a row.
    const std::string deepest = std::string(2046, '[') + std::string(2046, ']');
    Paged at_bound = page_through({R"({"data":[)" + deepest + "]}"});
    ASSERT_TRUE(at_bound.last.ok()) << at_bound.last.error().display();
    EXPECT_EQ(at_bound.document, R"({"data":[)" + deepest + R"(],"count":1})");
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

// Rows of about 400 bytes, 3,000 of them enough to pass what the pager
// gathers before it hands it on.
std::string many_rows(int count, std::string_view extra = "") {
    const std::string note(320, 'n');
    std::string rows;
    for (int i = 0; i < count; ++i) {
        if (i > 0) rows += ',';
        rows += R"({"run_id":"r1","metric":"train/loss","step":)" + std::to_string(i) + R"(,"value":)" +
                std::to_string(i) + R"(.25,"note":")" + note + '"' + std::string(extra) + "}";
    }
    return rows;
}

TEST(JsonMetricsPager, GivesTheWritersDocument) {
    const std::string big = many_rows(3000);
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
        // Of a repeated "data" the last counts.
        {R"({"data":[5],"data":[6,7]})"},
        {R"({"data":[5],"data":{},"data":[8]})"},
        // The same in pages larger than what is gathered before it is handed
        // on: the rows of an earlier "data" already handed on are cut back; a
        // repeated name late in the page has its row read again in place.
        {R"({"data":[0],"continuation":"p"})", R"({"data":[)" + big + R"(],"continuation":null,"data":[1,2]})"},
        {R"({"data":[)" + big + R"(,{"a":1,"a":{"b":[1,{"c":2,"c":3}]}}],"continuation":"q"})",
         R"({"data":[)" + many_rows(3, R"(,"value":null)") + "]}"},
    };
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::PrettyLine}) {
        for (const auto& pages : cases) {
            Paged p = page_through(pages, layout);
            ASSERT_TRUE(p.last.ok()) << p.last.error().display();
            EXPECT_EQ(p.document, pages_via_trees(pages, layout)) << pages[0].substr(0, 60);
        }
    }
    EXPECT_GT(page_through(cases[7], JsonLayout::PrettyLine).cuts, 0);
    Paged pretty = page_through({R"({"data":[{"step":1,"value":1e16,"t":[1,{}]}],"continuation":"c"})", R"({"data":[2]})"},
                                JsonLayout::PrettyLine);
    EXPECT_EQ(pretty.document,
              "{\n  \"data\": [\n    {\n      \"step\": 1,\n      \"value\": 1e16,\n      \"t\": [\n        1,\n"
              "        {}\n      ]\n    },\n    2\n  ],\n  \"count\": 2\n}\n");
    EXPECT_EQ(page_through({}, JsonLayout::PrettyLine).document, "{\n  \"data\": [],\n  \"count\": 0\n}\n");
}

// A row of thousands of member names, one repeated far from its first
// place, at the top of the row and inside it: the row keeps the tree's
// verdict, and the rows around it are read as usual.
TEST(JsonMetricsPager, ARepeatedNameFarFromItsFirstKeepsTheTreesVerdict) {
    auto names = [](int count, std::string_view prefix) {
        std::string out;
        for (int i = 0; i < count; ++i) out += fmt::format(R"("{}{}":{},)", prefix, i, i);
        return out;
    };
    const std::string top = "{" + names(4000, "k") + R"("k0":"last"})";
    const std::string inner = R"({"a":{)" + names(3000, "n") + R"("n1":[1]},"n1":2})";
    // A wide object's names are still found after a wide object inside it
    // came and went, and those of the one inside are not its own.
    const std::string around = "{" + names(40, "o") + R"("in":{)" + names(40, "i") + R"("o2":1},)" + names(40, "p") +
                               R"("o39":"last"})";
    // Names alike in objects open at once, or one after the other, are no repeat.
    const std::string apart = R"({"x":{"x":{"x":1}},"y":{"x":2},"z":[{"x":3},{"x":4}]})";
    const std::vector<std::string> pages = {
        R"({"data":[)" + apart + "," + top + "," + apart + "," + inner + R"(],"continuation":"c"})",
        R"({"data":[)" + many_rows(3000) + "," + inner + "," + apart + "," + around + "," + around + "]}",
    };
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::PrettyLine}) {
        Paged p = page_through(pages, layout);
        ASSERT_TRUE(p.last.ok()) << p.last.error().display();
        EXPECT_TRUE(p.document == pages_via_trees(pages, layout));
    }
}

// The time to find a repeated name is linear in a row's names: pages of
// rows of thousands of distinct names, at the top of a row and inside it,
// cost a few times what ordinary rows of the same size cost, never the
// time of comparing each name with every other. Measured against each
// other in the same run (best of a few), so that a slow machine or a
// sanitizer moves both alike, and in the thread's own processor time,
// which others' load on a busy machine does not lengthen.
double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(JsonMetricsPager, FindingARepeatedNameIsLinearInTheNames) {
    std::string wide = R"({"data":[)";
    for (int row = 0; row < 32; ++row) {
        std::string names;
        for (int i = 0; i < 5000; ++i) names += fmt::format(R"("k{}":{},)", i, row);
        names.pop_back();
        wide += row % 2 ? "{" + names + "}," : R"({"a":{)" + names + "}},";
    }
    wide.back() = ']';
    wide += '}';
    std::string ordinary = R"({"data":[)";
    while (ordinary.size() < wide.size()) ordinary += many_rows(100) + ",";
    ordinary.back() = ']';
    ordinary += '}';
    auto best_of = [](const std::string& page) {
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            const double start = thread_seconds();
            Paged p = page_through({page});
            best = std::min(best, thread_seconds() - start);
            EXPECT_TRUE(p.last.ok());
        }
        return best;
    };
    const double base = best_of(ordinary);
    EXPECT_LE(best_of(wide), 8 * base + 0.05) << "ordinary rows: " << base << " s";
}

TEST(JsonMetricsPager, APageThatFailsLateLeavesNothingOfItself) {
    const std::string first = R"({"data":[)" + many_rows(2) + R"(],"continuation":"t"})";
    for (const std::string& second : {R"({"data":[)" + many_rows(3000) + "]",
                                      R"({"data":[)" + many_rows(3000) + R"(],"continuation":"t"})"}) {
        Paged p = page_through({first, second});
        ASSERT_FALSE(p.last.ok());
        EXPECT_GT(p.cuts, 0);
        EXPECT_EQ(p.document, R"({"data":[)" + many_rows(2)) << p.last.error().display();
    }
}

TEST(JsonMetricsPager, AnOutputThatFailsStopsTheReadingWithItsError) {
    int written = 0;
    JsonMetricsPager pager(
        JsonLayout::Compact,
        [&written](std::string_view) {
            ++written;
            return Status(Error::os(ENOSPC));
        },
        [](std::uint64_t) { return ok_status(); });
    TempFile file = TempFile::create().value();
    ASSERT_TRUE(file.append(R"({"data":[)" + many_rows(3000) + "]}").ok());
    auto r = pager.take_page(file.fd());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), std::optional<int>(ENOSPC));
    EXPECT_EQ(written, 1);
}

TEST(MetricReplies, SummaryAndCurrentStep) {
    EXPECT_EQ(pick_run_summary(view(R"({"r1":[0],"r1":[1]})").root(), "r1").value().dump(0), "[1]");
    EXPECT_EQ(pick_run_summary(view("{}").root(), "r1").error().display(),
              "Metrics summary response did not include run 'r1'");
    EXPECT_FALSE(pick_run_summary(view("[]").root(), "r1").ok());

    EXPECT_EQ(*current_step_from_run(view(R"({"current_step":-1,"currentStep":7})").root()), 7u);
    EXPECT_EQ(*current_step_from_run(view(R"({"query_current_step":"5","queryCurrentStep":100001})").root()), 100001u);
    for (const char* bad : {R"({"currentStep":7.5})", "{}", "null", R"({"current_step":null})"}) {
        EXPECT_EQ(current_step_from_run(view(bad).root()).error().display(),
                  "Run response did not include query_current_step/queryCurrentStep/current_step/currentStep")
            << bad;
    }
}

TEST(ReadApiUrls, RefusedSegments) {
    for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(check_path_segment("run ID", bad).ok()) << bad;
    for (const char* fine : {"...", ".a", "a..", "%2e"}) EXPECT_TRUE(check_path_segment("run ID", fine).ok());
}

TEST(ReadApiClient, TrailingSlashesGoAndTheKeyStays) {
    auto c = new_read_api_client(" key ", "http://m///", "/", "http://meta");
    EXPECT_EQ(c.api_key, " key ");
    EXPECT_EQ(c.metrics_url, "http://m");
    EXPECT_EQ(c.assets_url, "");
    EXPECT_EQ(c.metadata_url, "http://meta");
    EXPECT_EQ(decode_read_api_view("").error().display().rfind("Invalid JSON response: ", 0), 0u);
    EXPECT_EQ(decode_read_api_view(R"("text")")->root().str(), "text");
}

}  // namespace
}  // namespace velmora
