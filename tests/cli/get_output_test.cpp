// The display rules of `get`: run states, key lookups, shortening, quoting,
// summary lines and file names.
#include "cli/get_output.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/metric_output.hpp"
#include "common/json_read.hpp"
#include "common/visible_text.hpp"

namespace velmora {
namespace {

Json j(std::string_view text) { return parse_json(text).value(); }
JsonView v(std::string_view text) { return JsonView::parse(std::string(text)).value(); }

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

TEST(KeyLookups, FirstPresentOrFirstFitting) {
    EXPECT_EQ(first_str_field(v(R"({"id":5,"externalId":"x"})").root(), {"id", "externalId"}), std::nullopt);
    EXPECT_EQ(first_str_field(v(R"({"externalId":"x"})").root(), {"id", "externalId"}), "x");
    EXPECT_EQ(first_int_field(v(R"({"current_step":-2,"currentStep":7})").root(), {"current_step", "currentStep"}),
              7u);
    EXPECT_EQ(first_int_field(v(R"({"current_step":2.5})").root(), {"current_step", "currentStep"}), std::nullopt);
    auto names = first_array_field(v(R"({"metric_names":"x","metricNames":["a",1,"b"]})").root(),
                                   {"metric_names", "metricNames"});
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first_array_field(v(R"({"metric_names":[1]})").root(), {"metric_names"}), std::vector<std::string>{});
    EXPECT_EQ(first_array_field(v("{}").root(), {"metric_names"}), std::nullopt);
    EXPECT_FALSE(json_data_array(v(R"({"data":{}})").root()));
    EXPECT_TRUE(json_data_array(v("[]").root()));
}

TEST(DisplayText, TruncateAndQuote) {
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 10), "abcdefghi\xe2\x80\xa6");
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 12), "abcdefghijkl");
    EXPECT_EQ(truncate_display_text("abcdefghijkl", 1), "\xe2\x80\xa6");
    EXPECT_EQ(truncate_display_text("abc", 0), "");
    EXPECT_EQ(truncate_display_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xe2\x80\xa6");
    EXPECT_EQ(shell_quote("abc"), "'abc'");
    EXPECT_EQ(shell_quote(""), "''");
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
    Json latest = 0.5;
    Json stats = j(R"({"count":3})");
    EXPECT_EQ(format_summary_stats("loss", &latest, &stats), "  loss: last=0.5 count=3");
    Json with_last = j(R"({"mean":1.5,"last":"x","min":0})");
    EXPECT_EQ(format_summary_stats("m", &latest, &with_last), "  m: last=\"x\" min=0 mean=1.5");
    EXPECT_EQ(format_summary_stats("m", &latest, nullptr), "  m: last=0.5");
    EXPECT_EQ(format_summary_stats("m", nullptr, nullptr), "  m");
}

TEST(DisplayText, MetricSeriesTable) {
    auto p = render_metric_series(
        j(R"({"resolution":"raw","datapoints":[{"step":-1,"value":"x","wall_time":3},{"step":12,"value":2},)"
          R"({"step":13,"value":3e-7,"wall_time":"t"},{"step":14,"value":0.1234567891}]})"),
        "loss");
    EXPECT_EQ(p.out,
              "Metric: loss (resolution: raw)\n"
              "STEP       VALUE           WALL_TIME\n" +
                  std::string(45, '-') +
                  "\n"
                  "0          0.000000        \n"
                  "12         2.000000        \n"
                  "13         0.0000003       t\n"
                  "14         0.1234567891    \n");
    EXPECT_EQ(p.err, "\n4 datapoints\n");
    EXPECT_EQ(render_metric_series(j(R"({"datapoints":[]})"), "m").err, "\n0 datapoints\n");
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

    // The listings read a view of the reply, the metric ones a tree.
    using Render = std::function<Printed(const Json&, JsonNode, const PrintedEmit&)>;
    const Render renders[] = {
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_projects(r, to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_project(r, "p", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_runs(r, to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_run(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_files(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_media(r, "r", to); },
        [](const Json&, JsonNode r, const PrintedEmit& to) { return render_assets(r, to); },
        [](const Json& r, JsonNode, const PrintedEmit& to) { return render_metric_summary(r, "r", to); },
        [](const Json& r, JsonNode, const PrintedEmit& to) { return render_metric_series(r, "m", to); },
    };
    for (const std::string& text : {rows, summary, deep, assets, series}) {
        const Json reply = j(text);
        const JsonView view = v(text);
        for (std::size_t i = 0; i < std::size(renders); ++i) {
            const Printed whole = renders[i](reply, view.root(), {});
            std::string streamed;
            std::size_t largest = 0;
            Printed rest = renders[i](reply, view.root(), [&](std::string_view piece) {
                streamed.append(piece);
                largest = std::max(largest, piece.size());
                return ok_status();
            });
            ASSERT_TRUE(rest.handed.ok());
            streamed += rest.out;
            EXPECT_TRUE(streamed == whole.out) << "render " << i << " of " << text.substr(0, 40);
            EXPECT_EQ(rest.err, whole.err);
            EXPECT_LE(std::max(largest, rest.out.size()), kJsonChunkBytes + 2 * 8192) << "render " << i;
        }
    }
}

TEST(Listings, AFailedHandOverStopsTheListing) {
    std::string summary = R"({"metric_names":[)";
    for (int i = 0; i < 2000; ++i) summary += i > 0 ? R"(,"a")" : R"("a")";
    summary += R"(],"latest_metrics":{"a":")" + std::string(8000, 'v') + R"("}})";
    std::size_t calls = 0;
    Printed p = render_metric_summary(j(summary), "r", [&](std::string_view) {
        ++calls;
        return Status(Error::msg("closed"));
    });
    ASSERT_FALSE(p.handed.ok());
    EXPECT_EQ(p.handed.error().display(), "closed");
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(p.out.empty());
}

TEST(OutputFiles, SlugAndDefaultTargets) {
    EXPECT_EQ(output_file_slug("train/loss (avg)"), "train_loss_avg");
    EXPECT_EQ(output_file_slug("__x__"), "x");
    EXPECT_EQ(output_file_slug("///"), "output");
    EXPECT_EQ(output_file_slug("lr-0.1"), "lr-0.1");
    EXPECT_EQ(output_file_slug("h\xc3\xa9llo"), "h_llo");
    EXPECT_EQ(output_file_slug("a _b"), "a__b");
    EXPECT_EQ(default_export_target("parquet", "metrics_query"), "metrics_query.parquet");
    EXPECT_EQ(default_export_target("arrow_stream", "metric_loss"), "metric_loss.arrows");
    EXPECT_EQ(default_export_target("csv", "s"), "-");
    EXPECT_EQ(default_export_target("json", "s"), "-");
}

}  // namespace
}  // namespace velmora
