#include "cli/cli_command.hpp"

#include <cstdio>

#include "common/exit_process.hpp"
#include "common/text.hpp"

namespace velmora {

using cli::ArgMatches;
using cli::ArgSpec;
using cli::CommandSpec;
using cli::ValueKind;

namespace {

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

// get, monitor and export: listed, but their trees are not built.
CommandSpec pass_through_command(std::string name, std::string about) {
    CommandSpec c = command(std::move(name), std::move(about));
    c.pass_through = true;
    return c;
}

Error missing_argument(const char* id) {
    return Error::msg(std::string("the following required argument was not provided: ") + id);
}

Result<std::string> required_value(const ArgMatches& m, const char* id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return missing_argument(id);
    return it->second;
}

std::optional<std::string> optional_value(const ArgMatches& m, const char* id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    return it->second;
}

ArgSpec with_default(ArgSpec a, std::string value) {
    a.default_value = std::move(value);
    return a;
}

// Values the parser has already checked as unsigned decimals.
std::optional<std::uint64_t> optional_u64(const ArgMatches& m, const char* id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    return parse_decimal_u64(it->second);
}

Error missing_subcommand() { return Error::msg("a subcommand is required but one was not provided"); }

Error unknown_subcommand(const std::string& name) {
    return Error::msg("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace

CommandSpec cli_command() {
    CommandSpec root = command("velmora", "Training metrics platform CLI & reporter");
    root.version = VELMORA_VERSION;
    root.subcommand_required = true;

    CommandSpec reporter = command("reporter", "Run the metrics collection reporter for a single run");
    reporter.args.push_back(option("run_dir", 'd', "run-dir", "RUN_DIR", ValueKind::Path, true,
                                   "Path to the run directory (e.g. .velmora/run-20260219_143052-a1b2c3d4/)"));
    reporter.args.push_back(
        option("run_id", 'r', "run-id", "RUN_ID", ValueKind::Text, true, "Run ID (8 hex chars, e.g. a1b2c3d4)"));

    CommandSpec sync = command("sync", "Sync orphaned runs (replay WAL, upload logs, finish)");
    sync.args.push_back(
        option("path", 0, "", "PATH", ValueKind::Path, false, "Path to a specific run directory to sync"));
    sync.args.push_back(option("all", 0, "all", "", ValueKind::Flag, false, "Scan .velmora/ for all unsynced runs"));

    CommandSpec login = command("login", "Authenticate with an API key");
    login.args.push_back(option("key", 0, "key", "KEY", ValueKind::Text, false, "API key (prompted if not provided)"));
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
        auto& a = import_wandb.args;
        a.push_back(option("source_dir", 0, "", "SOURCE_DIR", ValueKind::Path, true,
                           "Path to W&B export directory (<source>/<project>/<run>/)"));
        a.push_back(option("host", 0, "host", "HOST", ValueKind::Text, false, "Target host (default: from config)"));
        a.push_back(option("api_key", 0, "api-key", "API_KEY", ValueKind::Text, false, "API key (overrides config file)"));
        a.push_back(with_default(option("method", 0, "method", "METHOD", ValueKind::Text, false,
                                        "Ingestion method: pipeline or bulk"),
                                 "pipeline"));
        a.push_back(with_default(
            option("concurrency", 0, "concurrency", "CONCURRENCY", ValueKind::U64, false, "Max concurrent requests"),
            "20"));
        a.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter to a single project"));
        a.push_back(option("run", 0, "run", "RUN", ValueKind::Text, false, "Filter to a single W&B run ID"));
        a.push_back(option("sample", 0, "sample", "SAMPLE", ValueKind::U64, false, "Sample N runs (evenly spaced)"));
        a.push_back(option("dry_run", 0, "dry-run", "", ValueKind::Flag, false,
                           "Dry run: scan and summarize without making network calls"));
        a.push_back(option("inspect", 0, "inspect", "", ValueKind::Flag, false,
                           "Inspect: show parquet schema, sample TSV, and API payloads"));
        a.push_back(option("estimate", 0, "estimate", "", ValueKind::Flag, false,
                           "Estimate storage and ingestion time from samples"));
        a.push_back(with_default(option("limit", 0, "limit", "LIMIT", ValueKind::U64, false,
                                        "Max runs to inspect (only with --inspect)"),
                                 "5"));
        a.push_back(option("direct", 0, "direct", "", ValueKind::Flag, false,
                           "Insert metrics directly into ClickHouse (requires CH env vars)"));
        a.push_back(option("timeout", 0, "timeout", "TIMEOUT", ValueKind::U64, false,
                           "HTTP timeout in seconds (default: 30 for CF Worker, 300 for ClickHouse)"));
        a.push_back(option("started_after", 0, "started-after", "STARTED_AFTER", ValueKind::Text, false,
                           "Only import runs started after this date (ISO 8601 e.g. 2025-01-15, or relative: 90d, "
                           "3months, 1y)"));
        a.push_back(option("legacy", 0, "legacy", "", ValueKind::Flag, false,
                           "Force legacy format scanner (ignore run.json manifests)"));
    }
    import.subcommands.push_back(std::move(import_wandb));

    CommandSpec import_job = command("import-job", "Run a control-plane-managed import job");
    import_job.subcommand_required = true;
    CommandSpec wandb = command("wandb", "Execute a W&B import job claimed from the velmora control plane");
    wandb.args.push_back(option("host", 0, "host", "HOST", ValueKind::Text, true,
                                "Base URL for the Convex control plane host (e.g. https://happy-otter-123.convex.cloud)"));
    wandb.args.push_back(option("job_id", 0, "job-id", "JOB_ID", ValueKind::Text, true,
                                "Import job ID from the W&B import control plane"));
    import_job.subcommands.push_back(std::move(wandb));

    root.subcommands.push_back(std::move(reporter));
    root.subcommands.push_back(std::move(sync));
    root.subcommands.push_back(std::move(login));
    root.subcommands.push_back(std::move(logout));
    root.subcommands.push_back(std::move(verify));
    root.subcommands.push_back(pass_through_command("get", "Read data from the velmora public API"));
    root.subcommands.push_back(pass_through_command("monitor", "Stream live monitoring data"));
    root.subcommands.push_back(pass_through_command("export", "Export data from velmora or external platforms"));
    root.subcommands.push_back(std::move(import));
    root.subcommands.push_back(std::move(import_job));
    return root;
}

Result<ImportCommands> import_commands_from_arg_matches(const ArgMatches& import) {
    if (!import.subcommand) return missing_subcommand();
    const ArgMatches& sub = *import.subcommand;
    if (sub.name != "wandb") return unknown_subcommand(sub.name);
    auto source_dir = required_value(sub, "source_dir");
    if (!source_dir) return std::move(source_dir).take_error();
    ImportWandbArgs a;
    a.source_dir = std::move(*source_dir);
    a.host = optional_value(sub, "host");
    a.api_key = optional_value(sub, "api_key");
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
        return ImportJobCommands{ImportJobWandbArgs{std::move(*host), std::move(*job_id)}};
    }
    return unknown_subcommand(sub.name);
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
        return Commands{ReporterArgs{std::move(*run_dir), std::move(*run_id)}};
    }
    if (name == "sync") return Commands{SyncArgs{optional_value(m, "path"), m.flag("all")}};
    if (name == "login") return Commands{LoginArgs{optional_value(m, "key"), optional_value(m, "host")}};
    if (name == "logout") return Commands{LogoutArgs{optional_value(m, "host")}};
    if (name == "verify") return Commands{VerifyArgs{optional_value(m, "host")}};
    if (name == "get") return Commands{GetArgs{m.raw}};
    if (name == "monitor") return Commands{MonitorArgs{m.raw}};
    if (name == "export") return Commands{ExportArgs{m.raw}};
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
    return unknown_subcommand(name);
}

Result<Cli> cli_from_arg_matches(const ArgMatches& root) {
    auto commands = commands_from_arg_matches(root);
    if (!commands) return std::move(commands).take_error();
    return Cli{std::move(*commands)};
}

std::variant<Cli, cli::ParseExit> try_parse_cli(const std::vector<std::string>& argv) {
    auto outcome = cli::parse_args(cli_command(), argv);
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) return std::move(*exit);
    auto converted = cli_from_arg_matches(std::get<ArgMatches>(outcome));
    if (!converted) return cli::ParseExit{2, "error: " + converted.error().display() + "\n", true};
    return std::move(*converted);
}

Cli parse_cli(const std::vector<std::string>& argv) {
    auto outcome = try_parse_cli(argv);
    if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
    const auto& exit = std::get<cli::ParseExit>(outcome);
    std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
    exit_process(exit.status);
}

}  // namespace velmora
