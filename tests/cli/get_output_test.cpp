// The display rules of `get`: run states, key lookups, shortening, quoting,
// summary lines and file names.
#include "cli/get_output.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/metric_output.hpp"
#include "json/json_read.hpp"
#include "files/temp_file.hpp"
#include "basics/visible_text.hpp"

namespace velmora {
namespace {

// Owning tree of a JSON text. The text has to parse, since the result is unwrapped without a
// check.
Json j(std::string_view text) { return parse_json(text).value(); }
// Read-only view of a JSON text. A temporary view lives to the end of the full expression, so
// `v(...).root()` goes straight into a call; where a root is used in later statements, the view is
// first given a name.
JsonView v(std::string_view text) { return JsonView::parse(std::string(text)).value(); }

// A `stop` object with a string `kind` decides before liveness is looked at. For `exit`, the
// integer -1 means failed, while 0, a fraction, a code past the signed 64-bit range or no code at
// all read as finished. `finish` passes its status on as it stands, even when empty, and an
// unlisted kind is its own state. Without a usable stop, a fresh reporter means running unless
// Python is stale; an unknown Python does not count against it. Everything else is stale.
TEST(DescribeRunStop, StatesFromStopAndLiveness) {
    struct Case {
        const char* run;
        const char* state;
    };
    const std::vector<Case> cases = {
        {R"({"stop":{"kind":"exit","payload":{"code":0}}})", "finished"},
        {R"({"stop":{"kind":"exit","payload":{"code":-1}}})", "failed"},
        {R"({"stop":{"kind":"exit","payload":{"code":2.5}}})", "finished"},
        {R"({"stop":{"kind":"exit","payload":{"code":18446744073709551615}}})", "finished"},
        {R"({"stop":{"kind":"exit"}})", "finished"},
        {R"({"stop":{"kind":"finish","payload":{"status":"killed"}}})", "killed"},
        {R"({"stop":{"kind":"finish","payload":{"status":""}}})", ""},
        {R"({"stop":{"kind":"finish"}})", "finished"},
        {R"({"stop":{"kind":"exception"}})", "failed"},
        {R"({"stop":{"kind":"lost_process"}})", "crashed"},
        {R"({"stop":{"kind":"paused"}})", "paused"},
        {R"({"reporterLiveness":"fresh"})", "running"},
        {R"({"reporterLiveness":"fresh","pythonLiveness":"stale"})", "stale"},
        {R"({"reporter_liveness":"unknown"})", "stale"},
        {R"({"reporter_liveness":3,"reporterLiveness":"fresh"})", "stale"},
        {R"({"stop":{"kind":1},"reporter_liveness":"fresh","python_liveness":"unknown"})", "running"},
        {R"({"stop":"exit"})", "stale"},
        {"[]", "stale"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_run_stop(v(c.run).root()), c.state) << c.run;
}

// The lookups differ in what ends the search. For strings the first key present decides, even when
// its value has the wrong type; for integers and arrays a value that does not fit is passed over
// and the next key is tried.
TEST(KeyLookups, FirstPresentOrFirstFitting) {
    // `id` is present but holds a number, so the result is empty although `externalId` would fit.
    EXPECT_EQ(first_str_field(v(R"({"id":5,"externalId":"x"})").root(), {"id", "externalId"}), std::nullopt);
    EXPECT_EQ(first_str_field(v(R"({"externalId":"x"})").root(), {"id", "externalId"}), "x");
    // -2 cannot be an unsigned step, so the search goes on to `currentStep` and gives 7.
    EXPECT_EQ(first_int_field(v(R"({"current_step":-2,"currentStep":7})").root(), {"current_step", "currentStep"}),
              7u);
    EXPECT_EQ(first_int_field(v(R"({"current_step":2.5})").root(), {"current_step", "currentStep"}), std::nullopt);
    // The string under `metric_names` is skipped. Inside the array that is found, the non-string 1
    // is dropped and the order of the others kept.
    auto names = first_array_field(v(R"({"metric_names":"x","metricNames":["a",1,"b"]})").root(),
                                   {"metric_names", "metricNames"});
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // An array without strings gives an empty list, which callers can tell from the missing result
    // of an absent key.
    EXPECT_EQ(first_array_field(v(R"({"metric_names":[1]})").root(), {"metric_names"}), std::vector<std::string>{});
    EXPECT_EQ(first_array_field(v("{}").root(), {"metric_names"}), std::nullopt);
    // `data` must itself be an array. A reply that is an array at its top level also counts, even
    // when it is empty.
    EXPECT_FALSE(json_data_array(v(R"({"data":{}})").root()));
    EXPECT_TRUE(json_data_array(v("[]").root()));
}

TEST(DisplayText, TruncateAndQuote) {
    // The ellipsis counts towards the limit: at 10, nine characters stay and the mark is the
    // tenth. Text of exactly the limit is left alone, a limit of 1 leaves just the mark, and 0
    // leaves nothing.
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 10), "abcdefghi\xe2\x80\xa6");
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 12), "abcdefghijkl");
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 1), "\xe2\x80\xa6");
    EXPECT_EQ(truncate_display_text("abc", 0), "");
    // The limit counts characters, not bytes: three two-byte letters cut to 2 give one letter and
    // the ellipsis.
    EXPECT_EQ(truncate_display_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xe2\x80\xa6");
    EXPECT_EQ(shell_quote("abc"), "'abc'");
    EXPECT_EQ(shell_quote(""), "''");
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds the quote
    // within double quotes and opens again.
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
}

// A name cut for its column keeps its escapes whole: the column shows a
// shorter name rather than a lone backslash or half an escape.
TEST(DisplayText, TruncateKeepsEscapesWhole) {
    struct Case {
        const char* raw;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {"x\x1b[2J\x1b[H", 10, "x\\x1b[2J\xe2\x80\xa6"},
        {"abcdef\x1b[2J", 10, "abcdef\xe2\x80\xa6"},
        {"abcdefgh\nij", 10, "abcdefgh\xe2\x80\xa6"},
        {"abcdefg\tij", 10, "abcdefg\\t\xe2\x80\xa6"},
        {"ab\xe2\x80\xae" "cdefgh", 10, "ab\xe2\x80\xa6"},
        {"ab\xe2\x80\xae" "cdefgh", 11, "ab\\u{202e}\xe2\x80\xa6"},
        {"abcdefg\xc2\x85xyz", 10, "abcdefg\xe2\x80\xa6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_display_text(visible_text(c.raw), c.max), c.want) << visible_text(c.raw) << " " << c.max;
    }
}

TEST(DisplayText, SummaryStats) {
    const JsonView latest = v("0.5");
    const JsonView stats = v(R"({"count":3})");
    EXPECT_EQ(format_summary_stats("loss", latest.root(), stats.root()), "  loss: last=0.5 count=3");
    // The stats' own `last` wins over the latest value, and a string prints with its JSON quotes.
    // Fields come in a fixed order, not the object's: `mean` is first here but printed after
    // `min`.
    const JsonView with_last = v(R"({"mean":1.5,"last":"x","min":0})");
    EXPECT_EQ(format_summary_stats("m", latest.root(), with_last.root()), "  m: last=\"x\" min=0 mean=1.5");
    // An empty node stands for a missing value, and its part is left out; with both missing, just
    // the name remains.
    EXPECT_EQ(format_summary_stats("m", latest.root(), {}), "  m: last=0.5");
    EXPECT_EQ(format_summary_stats("m", {}, {}), "  m");
}

// A series as `get metric` makes it: its pages through the point pager,
// as a table or as JSON; the output, or the first error.
struct Series {
    std::string out;
    // Number of points once the series is finished, or the error that ended it. `out` is kept in
    // both cases, so tests can check what a failed series left behind.
    Result<std::size_t> count = std::size_t(0);
};

// Feeds the pages through one pager in order and stops at the first that fails, before `finish()`.
// The output of a failed series therefore has no JSON tail.
Series series_of(const std::vector<std::string>& pages, bool table, std::string_view name = "loss") {
    Series s;
    MetricPointRender render = metric_point_json;
    if (table) {
        render = [](const MetricPoint& p, std::size_t, const PrintedEmit& emit) { return emit(metric_point_line(p)); };
    }
    MetricPointPager pager(table ? metric_series_head(name, "raw") : metric_series_json_head(name, "raw"),
                           std::move(render),
                           [&s](std::string_view piece) {
                               s.out.append(piece);
                               return ok_status();
                           },
                           [&s](std::uint64_t size) {
                               // The pager takes back output it has already handed over by asking
                               // for an earlier size. The string must really shrink here, or the
                               // rows of a failed page would stay in `out`.
                               s.out.resize(std::size_t(size));
                               return ok_status();
                           });
    for (const std::string& page : pages) {
        // The pager reads a page from a file descriptor. The file lasts for a single turn of the
        // loop, so each page has to be fully read when `take_page` returns.
        TempFile file = TempFile::create().value();
        EXPECT_TRUE(file.append(page).ok());
        auto next = pager.take_page(file.fd());
        if (!next) {
            s.count = std::move(next).take_error();
            return s;
        }
    }
    s.count = pager.finish();
    // The tail needs the final count, so it can be written only after a successful `finish()`.
    if (s.count && !table) s.out += metric_series_json_tail(*s.count);
    return s;
}

// Cells that do not fit their column fall back instead of failing the row: step -1 and the string
// value both show as 0, and a numeric `wall_time` is left blank. Values have at least six decimals
// and more where needed, as in 0.0000003.
TEST(DisplayText, MetricSeriesTable) {
    Series s = series_of({R"({"data":[{"step":-1,"value":"x","wall_time":3},{"step":12,"value":2},)"
                          R"({"step":13,"value":3e-7,"wall_time":"t"},{"step":14,"value":0.1234567891}]})"},
                         true);
    EXPECT_EQ(s.out,
              "Metric: loss (resolution: raw)\n"
              "STEP       VALUE           WALL_TIME\n" +
                  std::string(45, '-') +
                  "\n"
                  "0          0.000000        \n"
                  "12         2.000000        \n"
                  "13         0.0000003       t\n"
                  "14         0.1234567891    \n");
    ASSERT_TRUE(s.count.ok());
    EXPECT_EQ(metric_series_count(*s.count), "\n4 datapoints\n");
    EXPECT_EQ(metric_series_count(*series_of({R"({"data":[]})"}, true).count), "\n0 datapoints\n");
    // What the service names cannot steer the terminal.
    Series shown = series_of({R"({"data":[{"step":1,"value":1,"wall_time":"a\u001b[2Jb"}]})"}, true, "l\x1b]0;x\a");
    // Both ways in are covered: the metric name in the table's head and a `wall_time` in a row
    // each carry an escape byte.
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
}

// The series as JSON is the JSON writer's document of the tree the library
// makes of the same pages: each row's point members in their order, the
// row's own values as deep as they come, numbers in the writer's form.
TEST(MetricSeriesJson, IsTheWritersDocumentOfTheSamePages) {
    // Builds the expected text without the pager, from a full tree of every page.
    auto via_tree = [](const std::vector<std::string>& pages) {
        Json points = Json::array();
        for (const std::string& page : pages) {
            const Json parsed = j(page);
            for (const Json& row : parsed.at("data")) {
                Json point = Json::object();
                // Going by the point's names instead of the row's keys fixes the member order and
                // drops members such as `other`.
                for (const char* name : MetricPoint::kNames) {
                    if (row.contains(name)) point[name] = row[name];
                }
                points.push_back(point);
            }
        }
        Json series = Json::object();
        series["metric"] = "lo\"ss\n";
        series["resolution"] = "raw";
        series["datapoints"] = points;
        return json_pretty(series);
    };
    std::string deep = "1";
    // 300 nested objects that each repeat `k`. The nested value comes last but must print in the
    // first `k`'s place, before `z`, at every depth.
    for (int i = 0; i < 300; ++i) deep = R"({"k":[1,{}],"z":[],"k":)" + deep + "}";
    std::string many = R"({"data":[)";
    for (int i = 0; i < 20000; ++i) many += fmt::format(R"({}{{"step":{},"value":{}.5,"x":[1]}})", i ? "," : "", i, i);
    many += "]}";
    // Each case is the list of pages of one series. In the repeated-name case, `value` ends up as
    // `{"a":[3],"b":2}`.
    const std::vector<std::vector<std::string>> cases = {
        {R"({"data":[]})"},
        {R"({"data":[{}]})"},
        {R"({"data":[{"other":1,"max_value":3,"min_value":[],"value":null,"step":1,"wall_time":"t\u00e9\t"}]})"},
        {R"({"data":[{"value":1E5},{"value":1e16},{"value":-0},{"value":-0.0},{"value":2.5e-7},)"
         R"({"value":12345678901234567890},{"value":123456789012345678901},{"value":-9223372036854775808},)"
         R"({"value":0.1},{"value":1.2345678901234567e22},{"value":true},{"value":"\u0001\ud83d\ude00"}]})"},
        // A repeated name keeps its first place and its last value.
        {R"({"data":[{"value":1,"step":2,"value":{"a":1,"b":2,"a":[3]}}],"continuation":"c"})",
         R"({"data":[{"step":[{}],"wall_time":{"x":{"y":[[]]}}}]})"},
        {R"({"data":[{"value":)" + deep + "}]}"},
        {many, R"({"data":[{"step":1}]})"},
        // Of a repeated "data" the last counts.
        {R"({"data":[{"step":5}],"data":[{"step":6},{"step":7}]})"},
    };
    for (const auto& pages : cases) {
        std::vector<std::string> paged = pages;
        for (std::size_t i = 0; i + 1 < paged.size(); ++i) {
            // Every page but the last needs a continuation. It is inserted before the final byte,
            // so a page must end in its closing brace. The expected text is made from the
            // unchanged pages, which shows that the continuation never reaches the output.
            if (paged[i].find("continuation") == std::string::npos)
                paged[i].insert(paged[i].size() - 1, R"(,"continuation":"p)" + std::to_string(i) + '"');
        }
        Series s = series_of(paged, false, "lo\"ss\n");
        ASSERT_TRUE(s.count.ok()) << s.count.error().display();
        // Compared as a boolean so that a mismatch prints short excerpts and not two texts that
        // can run to many thousands of lines.
        EXPECT_TRUE(s.out == via_tree(pages)) << pages[0].substr(0, 80) << "\n" << s.out.substr(0, 400);
    }
}

TEST(MetricSeriesJson, FailedPagesLeaveNothingOfThemselvesAndOtherRowsFailTheSeries) {
    std::string big = R"({"data":[)";
    for (int i = 0; i < 30000; ++i) big += fmt::format(R"({}{{"step":{},"value":0.5}})", i ? "," : "", i);
    // Past what the pager gathers before it hands it on, then no JSON.
    const std::string broken = big + "], x";
    Series failed = series_of({R"({"data":[{"step":1}],"continuation":"a"})", broken}, false);
    ASSERT_FALSE(failed.count.ok());
    // The first page's point stays, with the head before it and neither separator nor tail after
    // it; all 30000 rows of the broken page are gone.
    EXPECT_EQ(failed.out, metric_series_json_head("loss", "raw") + "\n    {\n      \"step\": 1\n    }");
    // A row that is no object fails the series once every page is in; one a
    // later "data" replaced does not.
    Series other = series_of({R"({"data":[{"step":1},2],"continuation":"a"})", R"({"data":[{"step":3}]})"}, false);
    ASSERT_FALSE(other.count.ok());
    EXPECT_EQ(other.count.error().display(), "Metrics query response contained a non-object row");
    Series replaced = series_of({R"({"data":[{"step":1},2],"data":[{"step":3}]})"}, false);
    ASSERT_TRUE(replaced.count.ok());
    // Just the row of the array that replaced the first is counted.
    EXPECT_EQ(*replaced.count, 1u);
}

// Every listing, printed as it is made and kept whole: the same bytes, and
// nothing larger than a chunk and a row held on the way, whatever the shape.
TEST(Listings, PrintedAsMadeAreTheWholeText) {
    std::string rows = R"({"data":[)";
    for (int i = 0; i < 3000; ++i) {
        if (i > 0) rows += ',';
        rows += fmt::format(R"({{"id":"r{0}","name":"n\u0001{0}","type":"t","download_url":"u{0}","step":{0},)"
                            R"("key":"k{0}","media_type":"image","current_step":{0}}})",
                            i);
    }
    rows += R"(],"has_more":true,"cursor":"c'1"})";
    // One large value every name of the summary repeats: output far larger
    // than the reply.
    std::string summary = R"({"metric_names":[)";
    // 400 names that each print an 8000-byte value make about 3.2 MB of output from a reply of
    // roughly 10 KB.
    for (int i = 0; i < 400; ++i) summary += i > 0 ? R"(,"a")" : R"("a")";
    summary += R"(],"latest_metrics":{"a":")" + std::string(8000, 'v') + R"("},"summary":{"a":{"min":0}}})";
    std::string deep = "1";
    for (int i = 0; i < 600; ++i) deep = R"({"k":)" + deep + R"(,"z":[1]})";
    std::string assets = "{";
    for (int i = 0; i < 2000; ++i)
        assets += fmt::format(R"({}"r{}":{{"media":[{{"step":1,"key":"k"}}],"files":[{{"type":"t"}}]}})", i ? "," : "",
                              i);
    assets += "}";
    std::string series = R"({"resolution":"raw","datapoints":[)";
    for (int i = 0; i < 5000; ++i) series += fmt::format(R"({}{{"step":{},"value":0.5,"wall_time":"w"}})", i ? "," : "", i);
    series += "]}";

    // The listings and the metric summary read a view of the reply.
    using Render = std::function<Printed(const Json&, JsonNode, const PrintedEmit&)>;
    // The position in this list is the number a failure reports, from 0 for projects to 7 for the
    // metric summary.
    const Render renders[] = {
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_projects(r, to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_project(r, "p", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_runs(r, to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_run(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_files(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_media(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_assets(r, to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_metric_summary(r, "r", to); },
    };
    // Every reply goes to every renderer, so most pairs do not match in shape; the two ways of
    // printing must agree there too.
    for (const std::string& text : {rows, summary, deep, assets, series}) {
        const Json reply = j(text);
        const JsonView view = v(text);
        for (std::size_t i = 0; i < std::size(renders); ++i) {
            // Without an emit function the renderer keeps its entire text in `out`.
            const Printed whole = renders[i](reply, view.root(), {});
            std::string streamed;
            std::size_t largest = 0;
            Printed rest = renders[i](reply, view.root(), [&](std::string_view piece) {
                streamed.append(piece);
                largest = std::max(largest, piece.size());
                return ok_status();
            });
            ASSERT_TRUE(rest.handed.ok());
            // What was not handed over by the end is left in `out`, so the full text is the pieces
            // followed by this rest.
            streamed += rest.out;
            EXPECT_TRUE(streamed == whole.out) << "render " << i << " of " << text.substr(0, 40);
            EXPECT_EQ(rest.err, whole.err);
            // The rest is held to the same limit as the pieces. The margin above a chunk has room
            // for a row with the 8000-byte value.
            EXPECT_LE(std::max(largest, rest.out.size()), kJsonChunkBytes + 2 * 8192) << "render " << i;
        }
    }
}

TEST(Listings, AFailedHandOverStopsTheListing) {
    std::string summary = R"({"metric_names":[)";
    // 2000 names with an 8000-byte value come to some 16 MB, so a renderer that ignored the
    // failure would call again and again.
    for (int i = 0; i < 2000; ++i) summary += i > 0 ? R"(,"a")" : R"("a")";
    summary += R"(],"latest_metrics":{"a":")" + std::string(8000, 'v') + R"("}})";
    std::size_t calls = 0;
    const JsonView reply = v(summary);
    Printed p = render_metric_summary(reply.root(), "r", [&](std::string_view) {
        ++calls;
        return Status(Error::msg("closed"));
    });
    ASSERT_FALSE(p.handed.ok());
    EXPECT_EQ(p.handed.error().display(), "closed");
    EXPECT_EQ(calls, 1u);
    // After a failed hand-over nothing may be left in `out`, or a caller that prints the rest
    // would continue a broken text.
    EXPECT_TRUE(p.out.empty());
}

TEST(OutputFiles, SlugAndDefaultTargets) {
    // A run of unsuitable characters becomes one underscore, and underscores at the ends are cut:
    // the slash gives one, the space and bracket share one, and the closing bracket's is trimmed.
    // If nothing remains, the name is `output`.
    EXPECT_EQ(output_file_slug("train/loss (avg)"), "train_loss_avg");
    EXPECT_EQ(output_file_slug("__x__"), "x");
    EXPECT_EQ(output_file_slug("///"), "output");
    EXPECT_EQ(output_file_slug("lr-0.1"), "lr-0.1");
    EXPECT_EQ(output_file_slug("h\xc3\xa9llo"), "h_llo");
    // Underscores already in the name do not merge with a replaced character: the space becomes
    // one and the original stays beside it.
    EXPECT_EQ(output_file_slug("a _b"), "a__b");
    // The binary formats get a file named after the stem, with `.arrows` for the stream form; CSV
    // and JSON default to `-`.
    EXPECT_EQ(default_export_target("parquet", "metrics_query"), "metrics_query.parquet");
    EXPECT_EQ(default_export_target("arrow_stream", "metric_loss"), "metric_loss.arrows");
    EXPECT_EQ(default_export_target("csv", "s"), "-");
    EXPECT_EQ(default_export_target("json", "s"), "-");
}

}  // namespace
}  // namespace velmora
