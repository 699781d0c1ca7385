#include "cli/cli_command.hpp"

#include <cstdio>

#include <fmt/format.h>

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

// get, monitor, export and import: listed, but their trees are not built.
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

    CommandSpec monitor = command("monitor", "Stream live monitoring data");
    monitor.subcommand_required = true;
    CommandSpec watch = command("watch", "Continuously monitor run changes for the authenticated user");
    watch.long_about =
        "Use `--format ndjson` for streaming automation and `--format json --once` for a one-shot "
        "machine-readable snapshot.";
    watch.args.push_back(option("run_id", 0, "", "RUN_ID", ValueKind::Text, false, "Optional run ID to focus on"));
    ArgSpec format = option("format", 0, "format", "FORMAT", ValueKind::Text, false, "Output format");
    format.default_value = "text";
    for (auto v : watch_format_values()) format.possible_values.emplace_back(v);
    watch.args.push_back(std::move(format));
    watch.args.push_back(option("project", 0, "project", "PROJECT", ValueKind::Text, false, "Filter by project name"));
    watch.args.push_back(
        option("status", 0, "status", "STATUS", ValueKind::Text, false, "Filter by current run status"));
    ArgSpec stalled = option("stalled_after", 0, "stalled-after", "STALLED_AFTER", ValueKind::Text, false,
                             "Mark running runs as stalled after this many seconds without an update");
    stalled.default_value = "900";
    watch.args.push_back(std::move(stalled));
    watch.args.push_back(option("once", 0, "once", "", ValueKind::Flag, false, "Print the current snapshot and exit"));
    monitor.subcommands.push_back(std::move(watch));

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
    root.subcommands.push_back(std::move(monitor));
    root.subcommands.push_back(pass_through_command("export", "Export data from velmora or external platforms"));
    root.subcommands.push_back(pass_through_command("import", "Import runs from external platforms"));
    root.subcommands.push_back(std::move(import_job));
    return root;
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

Result<std::uint64_t> seconds_value(const ArgMatches& m, const char* id, const char* display) {
    auto text = required_value(m, id);
    if (!text) return std::move(text).take_error();
    auto n = parse_decimal_u64(*text);
    if (!n) return Error::msg(fmt::format("invalid value '{}' for '{}': invalid digit found in string", *text, display));
    return *n;
}

Result<MonitorCommands> monitor_commands_from_arg_matches(const ArgMatches& monitor) {
    if (!monitor.subcommand) return missing_subcommand();
    const ArgMatches& sub = *monitor.subcommand;
    if (sub.name != "watch") return unknown_subcommand(sub.name);
    MonitorWatchArgs a;
    a.run_id = optional_value(sub, "run_id");
    auto format = parse_watch_format(optional_value(sub, "format").value_or("text"));
    if (!format) return Error::msg("invalid value for '--format <FORMAT>'");
    a.format = *format;
    a.project = optional_value(sub, "project");
    a.status = optional_value(sub, "status");
    auto stalled = seconds_value(sub, "stalled_after", "--stalled-after <STALLED_AFTER>");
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
        return Commands{ReporterArgs{std::move(*run_dir), std::move(*run_id)}};
    }
    if (name == "sync") return Commands{SyncArgs{optional_value(m, "path"), m.flag("all")}};
    if (name == "login") return Commands{LoginArgs{optional_value(m, "key"), optional_value(m, "host")}};
    if (name == "logout") return Commands{LogoutArgs{optional_value(m, "host")}};
    if (name == "verify") return Commands{VerifyArgs{optional_value(m, "host")}};
    if (name == "get") return Commands{GetArgs{m.raw}};
    if (name == "monitor") {
        auto sub = monitor_commands_from_arg_matches(m);
        if (!sub) return std::move(sub).take_error();
        return Commands{MonitorArgs{std::move(*sub)}};
    }
    if (name == "export") return Commands{ExportArgs{m.raw}};
    if (name == "import") return Commands{ImportArgs{m.raw}};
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
