/*
 * Declares the program's command tree and turns what the parser matched into typed argument
 * structs. `try_parse_cli` joins the two halves: it builds the tree, has `cli::parse_args` read
 * argv against it, and passes the matches to converters that go down one command level at a time.
 * The halves are tied together only by strings, so an id or command name in a declaration must
 * equal the text its converter looks up. A mismatch still compiles and shows at run time as an
 * absent value or an error. Failed conversions end like usage errors, with status 2 on standard
 * error.
 */
#include "cli/cli_command.hpp"

#include <span>

#include <fmt/format.h>

#include "basics/text.hpp"

namespace velmora {

using cli::ArgMatches;
using cli::ArgSpec;
using cli::CommandSpec;
using cli::ValueKind;

namespace {

// The base of the other argument helpers, which add a default, a closed list or list behaviour to
// its result. With `short_name` 0 and an empty `long_name` the argument is a positional.
ArgSpec option(std::string id, char short_name, std::string long_name, std::string value_name, ValueKind kind,
               bool required, std::string help) {
    ArgSpec a;
    a.id = std::move(id);
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.kind = kind;
    a.required = required;
    a.help = std::move(help);
    return a;
}

CommandSpec command(std::string name, std::string about) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    return c;
}

// The kind is fixed to Text, so a positional that must keep raw path bytes is declared through
// `option` with an empty long name instead.
ArgSpec positional(std::string id, std::string value_name, bool required, std::string help) {
    return option(std::move(id), 0, "", std::move(value_name), ValueKind::Text, required, std::move(help));
}

// The parser stores the default unchecked. For a U32 or U64 option it must therefore be a plain
// decimal that fits, or the converter finds no number.
ArgSpec with_default(ArgSpec a, std::string value) {
    a.default_value = std::move(value);
    return a;
}

ArgSpec list_option(std::string id, std::string long_name, std::string value_name, bool required, std::string help) {
    ArgSpec a = option(std::move(id), 0, std::move(long_name), std::move(value_name), ValueKind::Text, required,
                       std::move(help));
    // This makes the parser split at commas, accept repeats and store the pieces in `lists`.
    // Converters must read such an option with `list`, since `values` has no entry for what the
    // user gave.
    a.multiple = true;
    return a;
}

// `--format` over one of the closed value lists.
ArgSpec format_option(std::span<const std::string_view> values, std::string default_value) {
    // `enum_value` looks up the id "format" by that literal, so the id cannot change here alone.
    ArgSpec a = option("format", 0, "format", "FORMAT", ValueKind::Text, false, "Output format");
    for (auto v : values) a.possible_values.emplace_back(v);
    // Must be one of `values`: the parser does not compare a default with the list, and
    // `enum_value` would fail on every call that leaves the option out.
    a.default_value = std::move(default_value);
    return a;
}

ArgSpec output_option(std::string help) {
    return option("output", 'o', "output", "OUTPUT", ValueKind::Text, false, std::move(help));
}

// The options `metric` and `metrics` share, after their own arguments.
void add_metric_query_options(CommandSpec& c, std::string resolution_help, ArgSpec format) {
    // Plain text without a closed list, so the parser accepts any UTF-8 word and the converter
    // passes it on.
    c.args.push_back(
        option("resolution", 0, "resolution", "RESOLUTION", ValueKind::Text, false, std::move(resolution_help)));
    // No default here or for the limit: an absent option reaches the args struct as nullopt, so it
    // can be told from 0.
    c.args.push_back(option("after_step", 0, "after-step", "AFTER_STEP", ValueKind::U64, false,
                            "Only return datapoints after this step"));
    c.args.push_back(option("limit", 0, "limit", "LIMIT", ValueKind::U64, false, "Maximum number of datapoints"));
    c.args.push_back(std::move(format));
    c.args.push_back(output_option("Output file path (defaults vary by format)"));
}

CommandSpec get_command() {
    const auto text_or_json = output_format_values();
    CommandSpec get = command("get", "Read data from the velmora public API");
    // `velmora get` alone then ends with the help and status 2 rather than going on to the
    // converter without a subcommand.
    get.subcommand_required = true;

    CommandSpec projects = command("projects", "List projects");
    projects.args.push_back(format_option(text_or_json, "text"));

    CommandSpec project = command("project", "Show details for a single project");
    project.args.push_back(positional("name", "NAME", true, "Project name"));
    project.args.push_back(format_option(text_or_json, "text"));

    CommandSpec runs = command("runs", "List runs");
    runs.args.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter by project name"));
    // U32 makes the parser refuse numbers above 4294967295, which the narrowing cast in
    // `get_commands_from_arg_matches` relies on. The default lets that converter treat the limit
    // as present.
    runs.args.push_back(with_default(
        option("limit", 0, "limit", "LIMIT", ValueKind::U32, false, "Maximum number of runs to return"), "100"));
    runs.args.push_back(option("cursor", 0, "cursor", "CURSOR", ValueKind::Text, false,
                               "Pagination cursor from a previous response"));
    runs.args.push_back(format_option(text_or_json, "text"));

    // Four subcommands have exactly this shape: run, metric-summary, files and media. The
    // converter reads their run ID in one shared place, so a command built here needs only its
    // name test there.
    auto run_id_command = [&](std::string name, std::string about) {
        CommandSpec c = command(std::move(name), std::move(about));
        c.args.push_back(positional("run_id", "RUN_ID", true, "Run ID"));
        c.args.push_back(format_option(text_or_json, "text"));
        return c;
    };

    CommandSpec metric = command("metric", "Show time-series data for a specific metric");
    // Positionals are filled in the order they are pushed, so the run ID comes first on the
    // command line and the metric name second. Swapping the two lines would swap their meaning
    // without an error.
    metric.args.push_back(positional("run_id", "RUN_ID", true, "Run ID"));
    metric.args.push_back(positional("name", "NAME", true, "Metric name"));
    add_metric_query_options(metric, "Resolution: auto, raw, or bucketed (default: auto)",
                             format_option(metric_output_format_values(), "text"));

    CommandSpec metrics = command("metrics", "Query metric data across one or more runs");
    // The required check asks only whether the option was given: `--runs ""` passes and yields one
    // empty piece.
    metrics.args.push_back(list_option("runs", "runs", "RUNS", true, "Comma-separated run IDs"));
    metrics.args.push_back(list_option("metrics", "metrics", "METRICS", false, "Optional comma-separated metric names"));
    // The default is json here but text for `metric`, and the value lists differ too, so each of
    // the two has its own enum parser in the converter.
    add_metric_query_options(metrics, "Resolution: raw or bucketed", format_option(metrics_export_format_values(), "json"));

    CommandSpec assets = command("assets", "Query assets across one or more runs");
    assets.args.push_back(list_option("runs", "runs", "RUNS", true, "Comma-separated run IDs"));
    assets.args.push_back(list_option("types", "types", "TYPES", false, "Optional comma-separated asset types"));
    // Declared by itself, because `add_metric_query_options` would also bring a resolution, a
    // limit and an output file.
    assets.args.push_back(option("after_step", 0, "after-step", "AFTER_STEP", ValueKind::U64, false,
                                 "Only return assets after this step"));
    assets.args.push_back(format_option(text_or_json, "json"));

    CommandSpec incidents = command("incidents", "List runs currently needing attention");
    incidents.long_about =
        "List runs currently needing attention\n\n"
        "Exits with status `2` when incidents are found, `0` when none are found, and `1` on command errors.";
    incidents.args.push_back(format_option(text_or_json, "text"));
    incidents.args.push_back(
        option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter by project name"));
    incidents.args.push_back(
        option("status", 0, "status", "STATUS", ValueKind::Text, false, "Filter by current run status"));
    // 900 seconds are 15 minutes. The converter reads this with `required_u64`, so taking the
    // default away would turn each call without the option into an error.
    incidents.args.push_back(with_default(
        option("stalled_after", 0, "stalled-after", "STALLED_AFTER", ValueKind::U64, false,
               "Mark running runs as stalled after this many seconds without an update"),
        "900"));

    // A command must be complete before it is moved into the tree; a later change to the local
    // variable would not reach it.
    get.subcommands.push_back(std::move(projects));
    get.subcommands.push_back(std::move(project));
    get.subcommands.push_back(std::move(runs));
    get.subcommands.push_back(run_id_command("run", "Show details for a single run"));
    get.subcommands.push_back(run_id_command("metric-summary", "Show metric names and summary stats for a run"));
    get.subcommands.push_back(std::move(metric));
    get.subcommands.push_back(std::move(metrics));
    get.subcommands.push_back(run_id_command("files", "List file assets for a run"));
    get.subcommands.push_back(run_id_command("media", "List media assets for a run"));
    get.subcommands.push_back(std::move(assets));
    get.subcommands.push_back(std::move(incidents));
    return get;
}

CommandSpec export_command() {
    CommandSpec exp = command("export", "Export data from velmora or external platforms");
    exp.subcommand_required = true;

    CommandSpec velmora = command("velmora", "Export metric data from velmora in various formats");
    // Not a list option: "a,b" stays one string, and the converter hands it on unsplit.
    velmora.args.push_back(positional("run_id", "RUN_ID", true, "Run ID (or comma-separated run IDs)"));
    // The optional positional has to come after the required one, because a single value given is
    // always stored under the first.
    velmora.args.push_back(
        positional("metric", "METRIC", false, "Metric name (optional — exports all metrics if omitted)"));
    // The names stand only in the help text. An unknown format passes both the parser and the
    // converter, which keeps it as a string.
    velmora.args.push_back(with_default(option("format", 0, "format", "FORMAT", ValueKind::Text, false,
                                               "Output format: parquet, csv, arrow, arrow_stream, json"),
                                        "parquet"));
    velmora.args.push_back(output_option("Output file path (default: metrics_export.<format>; - for stdout)"));

    CommandSpec wandb = command("wandb", "Export runs from Weights & Biases via GraphQL API");
    wandb.args.push_back(
        option("entity", 0, "entity", "ENTITY", ValueKind::Text, true, "W&B entity (user or team name)"));
    wandb.args.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, true, "W&B project name"));
    // The Path kind keeps a directory name that is not valid UTF-8. Unlike `output_option` this
    // one has no `-o`.
    wandb.args.push_back(with_default(option("output", 0, "output", "OUTPUT", ValueKind::Path, false,
                                             "Output directory (default: ./wandb-export)"),
                                      "./wandb-export"));
    wandb.args.push_back(option("api_key", 0, "api-key", "API_KEY", ValueKind::Text, false,
                                "W&B API key (overrides WANDB_API_KEY env and ~/.netrc)"));
    // The default comes from a fresh ExportWandbArgs, so the declared value and the struct's own
    // cannot drift apart.
    wandb.args.push_back(with_default(
        option("base_url", 0, "base-url", "BASE_URL", ValueKind::Text, false, "W&B API base URL"),
        ExportWandbArgs{}.base_url));
    wandb.args.push_back(with_default(option("concurrency", 0, "concurrency", "CONCURRENCY", ValueKind::U64, false,
                                             "Max concurrent downloads"),
                                      "10"));
    // Kept as text: neither the parser nor the converter checks the date.
    wandb.args.push_back(option("started_after", 0, "started-after", "STARTED_AFTER", ValueKind::Text, false,
                                "Only export runs started after this date (ISO 8601 or relative: 90d, 3months, 1y)"));
    wandb.args.push_back(option("limit", 0, "limit", "LIMIT", ValueKind::U64, false, "Max number of runs to export"));
    wandb.args.push_back(option("include_media", 0, "include-media", "", ValueKind::Flag, false,
                                "Include media files (images, audio, etc.)"));
    wandb.args.push_back(option("run", 0, "run", "RUN", ValueKind::Text, false, "Export a single run by W&B run ID"));
    // Without this flag `execute` stays false, so a plain `export wandb` asks for the preview.
    wandb.args.push_back(option("execute", 0, "execute", "", ValueKind::Flag, false,
                                "Actually perform the export (default is dry-run preview)"));

    exp.subcommands.push_back(std::move(velmora));
    exp.subcommands.push_back(std::move(wandb));
    return exp;
}

// The parser reports a missing required argument first, with its display form. This text, which
// shows the bare id, appears when a converter asks for an id the matches do not hold.
Error missing_argument(const char* id) {
    return Error::msg(std::string("the following required argument was not provided: ") + id);
}

// A default counts as a value, since the parser has put it in the same map.
Result<std::string> required_value(const ArgMatches& m, const char* id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return missing_argument(id);
    return it->second;
}

// Absent and empty differ: `--host=` gives an empty string, no option gives nullopt.
std::optional<std::string> optional_value(const ArgMatches& m, const char* id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    return it->second;
}

// The value of an option of kind U32 or U64, which the parser has already
// checked as an unsigned decimal; none when it was not given.
std::optional<std::uint64_t> optional_u64(const ArgMatches& m, const char* id) {
    auto v = optional_value(m, id);
    if (!v) return std::nullopt;
    // A text that does not parse gives nullopt as well, the same result as an option not given.
    // The parser's check keeps given values out of that case, but it does not cover defaults.
    return parse_decimal_u64(*v);
}

// The same for an option that always has a value (a default).
Result<std::uint64_t> required_u64(const ArgMatches& m, const char* id) {
    auto v = optional_u64(m, id);
    if (!v) return missing_argument(id);
    return *v;
}

// A value of a closed list the parser has already matched.
template <class E>
Result<E> enum_value(const ArgMatches& m, std::optional<E> (*parse)(std::string_view)) {
    // Serves the closed `--format` lists only; the enum's own parse function comes in as a
    // pointer, so one template covers the different output enums.
    auto text = required_value(m, "format");
    if (!text) return std::move(text).take_error();
    // Fails only if the declared value list, or the default, holds a name that `parse` does not
    // know.
    auto member = parse(*text);
    if (!member) return Error::msg("invalid value '" + *text + "' for '--format <FORMAT>'");
    return *member;
}

// A template because the args of `metric` and `metrics` are two types with the same field names.
// The ids are those declared in `add_metric_query_options`; a new shared option needs a line in
// both places.
template <class Args>
void read_metric_query_options(const ArgMatches& m, Args& a) {
    a.resolution = optional_value(m, "resolution");
    a.after_step = optional_u64(m, "after_step");
    a.limit = optional_u64(m, "limit");
    a.output = optional_value(m, "output");
}

Error missing_subcommand() { return Error::msg("a subcommand is required but one was not provided"); }

Error unknown_subcommand(const std::string& name) {
    return Error::msg("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace

// Builds a new tree on each call and returns it by value, so a caller may change its copy freely.
CommandSpec cli_command() {
    CommandSpec root = command("velmora", "Training metrics platform CLI & reporter");
    // A version that is not empty is what turns on `-V` and `--version`. The other commands leave
    // it empty, so `velmora get --version` is an unexpected argument.
    root.version = VELMORA_VERSION;
    root.subcommand_required = true;

    CommandSpec reporter = command("reporter", "Run the metrics collection reporter for a single run");
    // With the short name the directory can be written as `-d PATH`, `-dPATH` or `-d=PATH`.
    reporter.args.push_back(option("run_dir", 'd', "run-dir", "RUN_DIR", ValueKind::Path, true,
                                   "Path to the run directory (e.g. .velmora/run-20260219_143052-a1b2c3d4/)"));
    // The 8 hex characters are only described: the parser checks this value for valid UTF-8 and
    // nothing more.
    reporter.args.push_back(
        option("run_id", 'r', "run-id", "RUN_ID", ValueKind::Text, true, "Run ID (8 hex chars, e.g. a1b2c3d4)"));

    CommandSpec sync = command("sync", "Sync orphaned runs (replay WAL, upload logs, finish)");
    // No short or long name makes this a positional, and the Path kind keeps its bytes;
    // `positional` would demand UTF-8.
    sync.args.push_back(
        option("path", 0, "", "PATH", ValueKind::Path, false, "Path to a specific run directory to sync"));
    // The path and `--all` are independent here: giving both, or neither, parses, and SyncArgs
    // carries the two as they came.
    sync.args.push_back(option("all", 0, "all", "", ValueKind::Flag, false, "Scan .velmora/ for all unsynced runs"));

    CommandSpec login = command("login", "Authenticate with an API key");
    // No default, so a missing key arrives as nullopt and can be told from one given as an empty
    // string with `--key=`.
    login.args.push_back(option("key", 0, "key", "KEY", ValueKind::Text, false, "API key (prompted if not provided). Other local users can see --key in the process list; the prompt or standard input keeps it out"));
    login.args.push_back(
        option("host", 0, "host", "HOST", ValueKind::Text, false, "Target host (e.g. app.velmora.dev)"));

    CommandSpec logout = command("logout", "Remove saved API key (for a specific host, or the default key)");
    logout.args.push_back(option("host", 0, "host", "HOST", ValueKind::Text, false,
                                 "Host whose key to remove (e.g. app.velmora.dev). Removes the default key if omitted"));

    CommandSpec verify = command("verify", "Show configuration and verify server connectivity");
    verify.args.push_back(option("host", 0, "host", "HOST", ValueKind::Text, false,
                                 "Target host (e.g. app.velmora.dev or localhost:3000)"));

    CommandSpec import = command("import", "Import runs from external platforms");
    import.subcommand_required = true;
    CommandSpec import_wandb = command("wandb", "Import runs from a Weights & Biases export directory");
    {
        // The reference points into `import_wandb`, so the block closes before that command is
        // moved into its parent.
        auto& a = import_wandb.args;
        a.push_back(option("source_dir", 0, "", "SOURCE_DIR", ValueKind::Path, true,
                           "Path to W&B export directory (<source>/<project>/<run>/)"));
        a.push_back(option("host", 0, "host", "HOST", ValueKind::Text, false, "Target host (default: from config)"));
        a.push_back(option("api_key", 0, "api-key", "API_KEY", ValueKind::Text, false, "API key (overrides config file)"));
        // "pipeline" stands again in `import_commands_from_arg_matches` as the fallback. The two
        // must change together; the one here is what a user gets. The value itself is free text.
        a.push_back(with_default(option("method", 0, "method", "METHOD", ValueKind::Text, false,
                                        "Ingestion method: pipeline or bulk"),
                                 "pipeline"));
        // The converter repeats this 20, so a new default belongs in both places.
        a.push_back(with_default(
            option("concurrency", 0, "concurrency", "CONCURRENCY", ValueKind::U64, false, "Max concurrent requests"),
            "20"));
        a.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter to a single project"));
        a.push_back(option("run", 0, "run", "RUN", ValueKind::Text, false, "Filter to a single W&B run ID"));
        // Without a default, no sampling request reaches the args struct as nullopt rather than as
        // a number.
        a.push_back(option("sample", 0, "sample", "SAMPLE", ValueKind::U64, false, "Sample N runs (evenly spaced)"));
        // This flag and the next two do not exclude each other in the parser; each one given
        // arrives as true.
        a.push_back(option("dry_run", 0, "dry-run", "", ValueKind::Flag, false,
                           "Dry run: scan and summarize without making network calls"));
        a.push_back(option("inspect", 0, "inspect", "", ValueKind::Flag, false,
                           "Inspect: show parquet schema, sample TSV, and API payloads"));
        a.push_back(option("estimate", 0, "estimate", "", ValueKind::Flag, false,
                           "Estimate storage and ingestion time from samples"));
        // The default is present even without `--inspect`, so a limit of 5 does not show that the
        // user typed it. The converter repeats the number.
        a.push_back(with_default(option("limit", 0, "limit", "LIMIT", ValueKind::U64, false,
                                        "Max runs to inspect (only with --inspect)"),
                                 "5"));
        a.push_back(option("direct", 0, "direct", "", ValueKind::Flag, false,
                           "Insert metrics directly into ClickHouse (requires CH env vars)"));
        // The default differs by target, 30 or 300 seconds, so none is declared and the converter
        // leaves the choice open with nullopt.
        a.push_back(option("timeout", 0, "timeout", "TIMEOUT", ValueKind::U64, false,
                           "HTTP timeout in seconds (default: 30 for CF Worker, 300 for ClickHouse)"));
        a.push_back(option("started_after", 0, "started-after", "STARTED_AFTER", ValueKind::Text, false,
                           "Only import runs started after this date (ISO 8601 e.g. 2025-01-15, or relative: 90d, "
                           "3months, 1y)"));
        a.push_back(option("legacy", 0, "legacy", "", ValueKind::Flag, false,
                           "Force legacy format scanner (ignore run.json manifests)"));
    }
    import.subcommands.push_back(std::move(import_wandb));
    CommandSpec monitor = command("monitor", "Stream live monitoring data");
    monitor.subcommand_required = true;
    CommandSpec watch = command("watch", "Continuously monitor run changes for the authenticated user");
    // Reads `watch.about`, so it must follow the `command` call that sets it.
    watch.long_about = watch.about + "\n\n" +
        "Use `--format ndjson` for streaming automation and `--format json --once` for a one-shot "
        "machine-readable snapshot.";
    // An optional positional: a bare word after `watch` is the run ID, and a second one is refused
    // as unexpected.
    watch.args.push_back(option("run_id", 0, "", "RUN_ID", ValueKind::Text, false, "Optional run ID to focus on"));
    ArgSpec format = option("format", 0, "format", "FORMAT", ValueKind::Text, false, "Output format");
    // Must be a name that `parse_watch_format` knows, and the same one the monitor converter falls
    // back to.
    format.default_value = "text";
    for (auto v : watch_format_values()) format.possible_values.emplace_back(v);
    watch.args.push_back(std::move(format));
    watch.args.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter by project name"));
    watch.args.push_back(
        option("status", 0, "status", "STATUS", ValueKind::Text, false, "Filter by current run status"));
    // The same 15 minutes as for `get incidents`, written separately, so changing one leaves the
    // other as it is.
    watch.args.push_back(with_default(
        option("stalled_after", 0, "stalled-after", "STALLED_AFTER", ValueKind::U64, false,
               "Mark running runs as stalled after this many seconds without an update"),
        "900"));
    watch.args.push_back(option("once", 0, "once", "", ValueKind::Flag, false, "Print the current snapshot and exit"));
    monitor.subcommands.push_back(std::move(watch));

    // Has its own `wandb` below it, as `import` and `export` do. The equal names do not clash,
    // because each parent's converter looks only at its own subcommand.
    CommandSpec import_job = command("import-job", "Run a control-plane-managed import job");
    import_job.subcommand_required = true;
    CommandSpec wandb = command("wandb", "Execute a W&B import job claimed from the velmora control plane");
    // Required here, while `import wandb` lets the host be left out.
    wandb.args.push_back(option("host", 0, "host", "HOST", ValueKind::Text, true,
                                "Base URL for the Convex control plane host (e.g. https://happy-otter-123.convex.cloud)"));
    wandb.args.push_back(option("job_id", 0, "job-id", "JOB_ID", ValueKind::Text, true,
                                "Import job ID from the W&B import control plane"));
    import_job.subcommands.push_back(std::move(wandb));

    // Each name added below also needs a branch in `commands_from_arg_matches`. Without one the
    // command parses and shows help, but running it ends with "wasn't recognized".
    root.subcommands.push_back(std::move(reporter));
    root.subcommands.push_back(std::move(sync));
    root.subcommands.push_back(std::move(login));
    root.subcommands.push_back(std::move(logout));
    root.subcommands.push_back(std::move(verify));
    root.subcommands.push_back(get_command());
    root.subcommands.push_back(std::move(monitor));
    root.subcommands.push_back(export_command());
    root.subcommands.push_back(std::move(import));
    root.subcommands.push_back(std::move(import_job));
    return root;
}

Result<ImportCommands> import_commands_from_arg_matches(const ArgMatches& import) {
    // `subcommand` is a null pointer when none was chosen. The parser already refuses that for
    // this command, so the test guards the dereference for matches that came another way.
    if (!import.subcommand) return missing_subcommand();
    const ArgMatches& sub = *import.subcommand;
    if (sub.name != "wandb") return unknown_subcommand(sub.name);
    // The one required value is read first, so an error returns before the struct is filled.
    auto source_dir = required_value(sub, "source_dir");
    if (!source_dir) return std::move(source_dir).take_error();
    ImportWandbArgs a;
    a.source_dir = std::move(*source_dir);
    a.host = optional_value(sub, "host");
    a.api_key = optional_value(sub, "api_key");
    // The parser has normally filled in the declared default; these fallbacks, here and for the
    // concurrency and the limit, count only for matches without it.
    a.method = optional_value(sub, "method").value_or("pipeline");
    a.concurrency = optional_u64(sub, "concurrency").value_or(20);
    a.project = optional_value(sub, "project");
    a.run = optional_value(sub, "run");
    a.sample = optional_u64(sub, "sample");
    a.dry_run = sub.flag("dry_run");
    a.inspect = sub.flag("inspect");
    a.estimate = sub.flag("estimate");
    a.limit = optional_u64(sub, "limit").value_or(5);
    a.direct = sub.flag("direct");
    // Stays nullopt when not given, unlike the limit above, so later code can still pick a
    // default.
    a.timeout = optional_u64(sub, "timeout");
    a.started_after = optional_value(sub, "started_after");
    a.legacy = sub.flag("legacy");
    return ImportCommands{std::move(a)};
}

Result<ImportJobCommands> import_job_commands_from_arg_matches(const ArgMatches& import_job) {
    if (!import_job.subcommand) return missing_subcommand();
    const ArgMatches& sub = *import_job.subcommand;
    if (sub.name == "wandb") {
        auto host = required_value(sub, "host");
        if (!host) return std::move(host).take_error();
        auto job_id = required_value(sub, "job_id");
        if (!job_id) return std::move(job_id).take_error();
        // The values go by position and both are strings, so swapping them would compile and send
        // the job ID as the host.
        return ImportJobCommands{ImportJobWandbArgs{std::move(*host), std::move(*job_id)}};
    }
    return unknown_subcommand(sub.name);
}

Result<GetCommands> get_commands_from_arg_matches(const ArgMatches& get) {
    if (!get.subcommand) return missing_subcommand();
    const ArgMatches& m = *get.subcommand;
    const std::string& name = m.name;
    // `metric` and `metrics` must be handled before the shared format read below, because their
    // `--format` lists belong to other enums than OutputFormat.
    if (name == "metric") {
        GetMetricArgs a;
        auto run_id = required_value(m, "run_id");
        if (!run_id) return std::move(run_id).take_error();
        auto metric = required_value(m, "name");
        if (!metric) return std::move(metric).take_error();
        auto format = enum_value(m, parse_metric_output_format);
        if (!format) return std::move(format).take_error();
        a.run_id = std::move(*run_id);
        a.name = std::move(*metric);
        a.format = *format;
        read_metric_query_options(m, a);
        return GetCommands{std::move(a)};
    }
    if (name == "metrics") {
        GetMetricsArgs a;
        auto format = enum_value(m, parse_metrics_export_format);
        if (!format) return std::move(format).take_error();
        // `list` returns an empty vector when the option was not given, so missing names are not
        // an error here; for the runs the parser has already demanded the option.
        a.runs = m.list("runs");
        a.metrics = m.list("metrics");
        a.format = *format;
        read_metric_query_options(m, a);
        return GetCommands{std::move(a)};
    }
    // Every other subcommand takes an OutputFormat.
    auto format = enum_value(m, parse_output_format);
    // This runs before the remaining names are compared, so an unknown subcommand without a format
    // is reported as a missing format.
    if (!format) return std::move(format).take_error();
    if (name == "projects") return GetCommands{GetProjectsArgs{*format}};
    if (name == "runs") {
        // Present through the default of 100 when the user gave no limit.
        auto limit = required_u64(m, "limit");
        if (!limit) return std::move(limit).take_error();
        // The cast loses nothing: the option is U32, so the parser has refused larger numbers.
        return GetCommands{GetRunsArgs{optional_value(m, "project"), static_cast<std::uint32_t>(*limit),
                                       optional_value(m, "cursor"), *format}};
    }
    if (name == "assets") {
        return GetCommands{GetAssetsArgs{m.list("runs"), m.list("types"), optional_u64(m, "after_step"), *format}};
    }
    if (name == "incidents") {
        auto stalled = required_u64(m, "stalled_after");
        if (!stalled) return std::move(stalled).take_error();
        // The format comes first in this struct but last in the others built here, so the order
        // has to follow each struct.
        return GetCommands{GetIncidentsArgs{*format, optional_value(m, "project"), optional_value(m, "status"),
                                            *stalled}};
    }
    if (name == "project") {
        // The id is "name", as declared for this positional, though the value is the project.
        auto project = required_value(m, "name");
        if (!project) return std::move(project).take_error();
        return GetCommands{GetProjectArgs{std::move(*project), *format}};
    }
    // What remains is the group made by `run_id_command`, so the run ID is read once. Each return
    // moves it, which is fine because only one of them runs.
    auto run_id = required_value(m, "run_id");
    if (!run_id) return std::move(run_id).take_error();
    if (name == "run") return GetCommands{GetRunArgs{std::move(*run_id), *format}};
    if (name == "metric-summary") return GetCommands{GetMetricSummaryArgs{std::move(*run_id), *format}};
    if (name == "files") return GetCommands{GetFilesArgs{std::move(*run_id), *format}};
    if (name == "media") return GetCommands{GetMediaArgs{std::move(*run_id), *format}};
    return unknown_subcommand(name);
}

Result<ExportCommands> export_commands_from_arg_matches(const ArgMatches& exp) {
    if (!exp.subcommand) return missing_subcommand();
    const ArgMatches& m = *exp.subcommand;
    if (m.name == "velmora") {
        ExportVelmoraArgs a;
        auto run_id = required_value(m, "run_id");
        if (!run_id) return std::move(run_id).take_error();
        // Read as plain text and not through `enum_value`, because the option has no closed list.
        auto format = required_value(m, "format");
        if (!format) return std::move(format).take_error();
        a.run_id = std::move(*run_id);
        a.metric = optional_value(m, "metric");
        a.format = std::move(*format);
        a.output = optional_value(m, "output");
        return ExportCommands{std::move(a)};
    }
    if (m.name == "wandb") {
        ExportWandbArgs a;
        auto entity = required_value(m, "entity");
        if (!entity) return std::move(entity).take_error();
        auto project = required_value(m, "project");
        if (!project) return std::move(project).take_error();
        a.entity = std::move(*entity);
        a.project = std::move(*project);
        // Falls back to the struct's own default, which is read before the assignment replaces it.
        // The base URL and the concurrency work the same way, so no default is repeated as a
        // literal.
        a.output = optional_value(m, "output").value_or(a.output);
        a.api_key = optional_value(m, "api_key");
        a.base_url = optional_value(m, "base_url").value_or(a.base_url);
        a.concurrency = optional_u64(m, "concurrency").value_or(a.concurrency);
        a.started_after = optional_value(m, "started_after");
        // nullopt means that no limit was given; no number stands in for it.
        a.limit = optional_u64(m, "limit");
        a.include_media = m.flag("include_media");
        a.run = optional_value(m, "run");
        a.execute = m.flag("execute");
        return ExportCommands{std::move(a)};
    }
    return unknown_subcommand(m.name);
}

Result<MonitorCommands> monitor_commands_from_arg_matches(const ArgMatches& monitor) {
    if (!monitor.subcommand) return missing_subcommand();
    const ArgMatches& sub = *monitor.subcommand;
    if (sub.name != "watch") return unknown_subcommand(sub.name);
    MonitorWatchArgs a;
    a.run_id = optional_value(sub, "run_id");
    // Does not use `enum_value`, since a missing format here means "text" and not an error.
    auto format = parse_watch_format(optional_value(sub, "format").value_or("text"));
    if (!format) return Error::msg("invalid value for '--format <FORMAT>'");
    a.format = *format;
    a.project = optional_value(sub, "project");
    a.status = optional_value(sub, "status");
    // Relies on the declared default of 900; unlike the format it has no fallback of its own.
    auto stalled = required_u64(sub, "stalled_after");
    if (!stalled) return std::move(stalled).take_error();
    a.stalled_after = *stalled;
    a.once = sub.flag("once");
    return MonitorCommands{std::move(a)};
}

Result<Commands> commands_from_arg_matches(const ArgMatches& root) {
    if (!root.subcommand) return missing_subcommand();
    const ArgMatches& m = *root.subcommand;
    const std::string& name = m.name;
    if (name == "reporter") {
        auto run_dir = required_value(m, "run_dir");
        if (!run_dir) return std::move(run_dir).take_error();
        auto run_id = required_value(m, "run_id");
        if (!run_id) return std::move(run_id).take_error();
        // Both fields are strings set by position: the directory first, then the run ID.
        return Commands{ReporterArgs{std::move(*run_dir), std::move(*run_id)}};
    }
    if (name == "sync") return Commands{SyncArgs{optional_value(m, "path"), m.flag("all")}};
    // The key comes before the host. Both are optional strings, so an exchange would go unnoticed
    // by the compiler.
    if (name == "login") return Commands{LoginArgs{optional_value(m, "key"), optional_value(m, "host")}};
    if (name == "logout") return Commands{LogoutArgs{optional_value(m, "host")}};
    if (name == "verify") return Commands{VerifyArgs{optional_value(m, "host")}};
    if (name == "get") {
        // Passes the matches of `get` itself, not those of its subcommand: the nested converter
        // goes down the next level. The branches below follow the same pattern and hand an error
        // up unchanged.
        auto sub = get_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{GetArgs{std::move(*sub)}};
    }
    if (name == "monitor") {
        auto sub = monitor_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{MonitorArgs{std::move(*sub)}};
    }
    if (name == "export") {
        auto sub = export_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{ExportArgs{std::move(*sub)}};
    }
    if (name == "import") {
        auto sub = import_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{ImportArgs{std::move(*sub)}};
    }
    if (name == "import-job") {
        auto sub = import_job_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{ImportJobArgs{std::move(*sub)}};
    }
    // Reached when the tree declares a command that has no branch above.
    return unknown_subcommand(name);
}

// Adds the outer struct only; the work and the errors are those of `commands_from_arg_matches`.
Result<Cli> cli_from_arg_matches(const ArgMatches& root) {
    auto commands = commands_from_arg_matches(root);
    if (!commands) return std::move(commands).take_error();
    return Cli{std::move(*commands)};
}

std::variant<Cli, cli::ParseExit> try_parse_cli(const std::vector<std::string>& argv) {
    // The tree is a temporary that ends with this statement. That is fine because the outcome
    // holds its own strings and no pointers into the tree.
    auto outcome = cli::parse_args(cli_command(), argv);
    // Help and version leave here too, with status 0, so a ParseExit does not by itself mean
    // failure. Past this line the outcome must hold the matches, so the `std::get` below cannot
    // throw.
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) return std::move(*exit);
    auto converted = cli_from_arg_matches(std::get<ArgMatches>(outcome));
    // Gives a failed conversion the same form as a usage error, so the caller has only one kind of
    // early end to handle.
    if (!converted) return cli::ParseExit{2, "error: " + converted.error().display() + "\n", true};
    return std::move(*converted);
}

}  // namespace velmora
