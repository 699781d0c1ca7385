// The `get` and `export` trees: what each command line parses to, and the
// usage errors that stop it before any request.
#include <gtest/gtest.h>

#include "cli/cli_command.hpp"
#include "cli/parse_cli.hpp"

namespace velmora {
namespace {

using testing::Argv;
using testing::parse_exit;
using testing::parse_ok;

// Runs `get` and `export` command lines through the parser and checks the typed arguments, the
// defaults and the refusals. get_sub puts "get" in front, parses the line and copies the wanted
// alternative out of the nested variant. If another alternative is there, it records a failure and
// returns a default T, so the calling test carries on; the export tests use std::get, which throws
// instead.
template <class T>
T get_sub(Argv args) {
    args.insert(args.begin(), "get");
    auto get = std::get<GetArgs>(parse_ok(args).command);
    auto* sub = std::get_if<T>(&get.command);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns T.
    EXPECT_NE(sub, nullptr);
    // sub points into the local `get`, so the struct is returned as a copy.
    return sub ? *sub : T{};
}

TEST(GetTree, DefaultsAndValues) {
    auto runs = get_sub<GetRunsArgs>({"runs"});
    EXPECT_EQ(runs.limit, 100u);
    EXPECT_FALSE(runs.project);
    EXPECT_EQ(runs.format, OutputFormat::Text);
    runs = get_sub<GetRunsArgs>({"runs", "--project", "my proj/x", "--cursor", "a+b", "--limit", "0", "--format",
                                 "json"});
    // Spaces, slashes and plus signs come through as typed; nothing is URL-encoded at this stage.
    EXPECT_EQ(runs.project, "my proj/x");
    EXPECT_EQ(runs.cursor, "a+b");
    EXPECT_EQ(runs.limit, 0u);
    EXPECT_EQ(runs.format, OutputFormat::Json);
    // 2^32 - 1 is the largest --limit that fits; 4294967296 is among the usage errors below.
    EXPECT_EQ(get_sub<GetRunsArgs>({"runs", "--limit", "4294967295"}).limit, 4294967295u);

    // The default format depends on the command: JSON for assets and metrics, text for runs. A
    // shared default would change the output of one or the other.
    EXPECT_EQ(get_sub<GetAssetsArgs>({"assets", "--runs", "r"}).format, OutputFormat::Json);
    EXPECT_EQ(get_sub<GetMetricsArgs>({"metrics", "--runs", "r"}).format, MetricsExportFormat::Json);
    EXPECT_EQ(get_sub<GetProjectArgs>({"project", "p"}).name, "p");
    EXPECT_EQ(get_sub<GetMetricSummaryArgs>({"metric-summary", "r"}).run_id, "r");
    EXPECT_EQ(get_sub<GetFilesArgs>({"files", "r"}).run_id, "r");
    EXPECT_EQ(get_sub<GetMediaArgs>({"media", "r", "--format", "json"}).format, OutputFormat::Json);

    // --after-step takes the full 64-bit range, unlike the 32-bit --limit of runs. The lone "-"
    // after -o is taken as its value and not as the start of an option.
    auto metric = get_sub<GetMetricArgs>({"metric", "r1", "train/loss", "--after-step", "18446744073709551615",
                                          "--format", "arrow_stream", "-o", "-", "--resolution", "whatever"});
    EXPECT_EQ(metric.run_id, "r1");
    EXPECT_EQ(metric.name, "train/loss");
    EXPECT_EQ(metric.after_step, 18446744073709551615ull);
    // No default here, unlike the 100 of `get runs`, so the code that uses it can tell that no
    // limit was given.
    EXPECT_FALSE(metric.limit);
    EXPECT_EQ(metric.format, MetricOutputFormat::ArrowStream);
    EXPECT_EQ(metric.output, "-");
    EXPECT_EQ(metric.resolution, "whatever");  // checked by the handler, not the parser

    auto incidents = get_sub<GetIncidentsArgs>({"incidents", "--status", "running"});
    EXPECT_EQ(incidents.stalled_after, 900u);
    // Kept as typed; the watch command's test passes "Running" with a capital and gets that back
    // in the same way.
    EXPECT_EQ(incidents.status, "running");
}

TEST(GetTree, ListOptionsSplitAtCommasAndRepeat) {
    // Each use of the option is split and added to the earlier ones in command line order: "r1,r2"
    // and then "r3" give three entries. A repeat is no error here, unlike for options that hold a
    // single value.
    auto assets = get_sub<GetAssetsArgs>({"assets", "--runs", "r1,r2", "--runs", "r3", "--types", "image"});
    EXPECT_EQ(assets.runs, (Argv{"r1", "r2", "r3"}));
    EXPECT_EQ(assets.types, (Argv{"image"}));
    // Pieces are not trimmed and empty pieces stay.
    auto metrics = get_sub<GetMetricsArgs>({"metrics", "--runs=a, b,", "--metrics", "loss"});
    // "a, b," splits at both commas into "a", " b" with its space, and an empty last piece. Code
    // that reads the list has to expect empty entries.
    EXPECT_EQ(metrics.runs, (Argv{"a", " b", ""}));
    EXPECT_EQ(metrics.metrics, (Argv{"loss"}));
    // Leaving out --metrics gives an empty list and no error, while --runs is required.
    EXPECT_TRUE(get_sub<GetMetricsArgs>({"metrics", "--runs", "a"}).metrics.empty());
}

TEST(ExportTree, VelmoraAndWandb) {
    // "a,b" is a positional argument and stays one string here; splitting at commas belongs to the
    // list options of `get`. --format is free text too, so "whatever" passes the parser, unlike
    // the closed lists of the get commands.
    auto velmora = std::get<ExportVelmoraArgs>(
        std::get<ExportArgs>(parse_ok({"export", "velmora", "a,b", "loss", "--format", "whatever"}).command).command);
    EXPECT_EQ(velmora.run_id, "a,b");
    EXPECT_EQ(velmora.metric, "loss");
    EXPECT_EQ(velmora.format, "whatever");
    EXPECT_FALSE(velmora.output);
    // The metric may be left out, so one positional argument is enough.
    auto plain = std::get<ExportVelmoraArgs>(
        std::get<ExportArgs>(parse_ok({"export", "velmora", "a", "-o", "x.bin"}).command).command);
    EXPECT_EQ(plain.format, "parquet");
    EXPECT_EQ(plain.output, "x.bin");

    auto wandb = std::get<ExportWandbArgs>(std::get<ExportArgs>(
        parse_ok({"export", "wandb", "--entity", "e", "--project", "p", "--include-media", "--limit", "3"}).command)
                                               .command);
    EXPECT_EQ(wandb.entity, "e");
    EXPECT_EQ(wandb.project, "p");
    EXPECT_EQ(wandb.output, "./wandb-export");
    // The export default is 10, while `import wandb` uses 20.
    EXPECT_EQ(wandb.concurrency, 10u);
    EXPECT_EQ(wandb.limit, 3u);
    EXPECT_TRUE(wandb.include_media);
    EXPECT_FALSE(wandb.execute);
    EXPECT_FALSE(wandb.api_key);
}

// One refused command line and the start of its error text. The start is enough here because the
// list of possible values and the usage lines follow it.
struct UsageCase {
    Argv args;
    std::string first_line;
};

TEST(GetTree, UsageErrorsExitTwo) {
    // The closed lists differ by command: metrics has no "text", incidents no "ndjson", and metric
    // wants "arrow_stream" with an underscore. Matching is exact, so "JSON" fails, and an empty
    // value is invalid, not missing. The numeric cases sit one above the range of their type, 2^32
    // for --limit and 2^64 for --after-step, or are not numbers at all.
    const std::vector<UsageCase> cases = {
        {{"get", "runs", "--format", "csv"},
         "error: invalid value 'csv' for '--format <FORMAT>'"},
        {{"get", "projects", "--format", "JSON"}, "error: invalid value 'JSON' for '--format <FORMAT>'"},
        {{"get", "metrics", "--runs", "r", "--format", "text"},
         "error: invalid value 'text' for '--format <FORMAT>'"},
        {{"get", "metric", "r", "m", "--format", "arrow-stream"},
         "error: invalid value 'arrow-stream' for '--format <FORMAT>'"},
        {{"get", "incidents", "--format", "ndjson"}, "error: invalid value 'ndjson' for '--format <FORMAT>'"},
        {{"get", "runs", "--format", ""}, "error: invalid value '' for '--format <FORMAT>'"},
        {{"get", "metrics"}, "error: the following required arguments were not provided:"},
        {{"get", "assets", "--types", "image"}, "error: the following required arguments were not provided:"},
        {{"get", "runs", "--limit", "4294967296"},
         "error: invalid value '4294967296' for '--limit <LIMIT>': number too large to fit in target type"},
        {{"get", "runs", "--limit", "ten"},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"get", "metric", "r", "m", "--after-step", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--after-step <AFTER_STEP>': number too large to fit in "
         "target type"},
        {{"get", "run"}, "error: the following required arguments were not provided:"},
        {{"export", "velmora"}, "error: the following required arguments were not provided:"},
        {{"export", "wandb", "--entity", "e", "--project", "p", "--concurrency", "x"},
         "error: invalid value 'x' for '--concurrency <CONCURRENCY>': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto exit = parse_exit(c.args);
        EXPECT_EQ(exit.status, 2) << c.args[1];
        EXPECT_TRUE(exit.to_stderr);
        // Compares only as many characters as the expected start has. substr stops at the end of a
        // shorter text, so that case fails the comparison without throwing.
        EXPECT_EQ(exit.text.substr(0, c.first_line.size()), c.first_line) << exit.text;
    }
    // The refusal lists the accepted values in a fixed order, the same one the help text shows.
    auto possible = parse_exit({"get", "metric", "r", "m", "--format", "Json"});
    EXPECT_NE(possible.text.find("[possible values: text, json, csv, parquet, arrow, arrow_stream]"),
              std::string::npos);
}

TEST(GetTree, GetOrExportAloneShowsHelpAsUsageError) {
    // Both need a subcommand, so the bare command prints its help on stderr with status 2.
    for (const char* command : {"get", "export"}) {
        auto exit = parse_exit({command});
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_NE(exit.text.find(std::string("Usage: velmora ") + command + " <COMMAND>"), std::string::npos);
    }
    auto get = parse_exit({"get"});
    EXPECT_NE(get.text.find("  metric-summary  Show metric names and summary stats for a run\n"), std::string::npos);
}

TEST(GetTree, HelpTexts) {
    auto metric = parse_exit({"get", "metric", "--help"}).text;
    EXPECT_NE(metric.find("Usage: velmora get metric [OPTIONS] <RUN_ID> <NAME>\n"), std::string::npos) << metric;
    EXPECT_NE(metric.find("  -o, --output <OUTPUT>          Output file path (defaults vary by format)\n"),
              std::string::npos)
        << metric;
    EXPECT_NE(metric.find("--format <FORMAT>          Output format [default: text] [possible values: text, json, "
                          "csv, parquet, arrow, arrow_stream]"),
              std::string::npos)
        << metric;
    // The long description shows with --help, not with -h.
    const std::string exits = "Exits with status `2` when incidents are found";
    EXPECT_NE(parse_exit({"get", "incidents", "--help"}).text.find(exits), std::string::npos);
    EXPECT_EQ(parse_exit({"get", "incidents", "-h"}).text.find(exits), std::string::npos);
    auto velmora = parse_exit({"export", "velmora", "--help"}).text;
    // The file name in this text is only a description as far as the parser goes: without -o the
    // output stays empty, as the export test above checks. The parquet format, in contrast, is a
    // default that the parser fills in.
    EXPECT_NE(velmora.find("Output file path (default: metrics_export.<format>; - for stdout)"), std::string::npos);
    // The three escaped bytes are one dash character in UTF-8, so the help text has to keep
    // non-ASCII descriptions intact.
    EXPECT_NE(velmora.find("[METRIC]  Metric name (optional \xe2\x80\x94 exports all metrics if omitted)"),
              std::string::npos)
        << velmora;
    EXPECT_NE(velmora.find("[default: parquet]"), std::string::npos);
}

}  // namespace
}  // namespace velmora
