#pragma once
// The parsed command line as plain values: one struct per command, holding
// the command's arguments by their field names. The parser builds a `Cli`;
// the dispatcher moves the chosen command's struct into its handler.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/value_enums.hpp"
#include "export_wandb/export_wandb_args.hpp"
#include "import_wandb/import_wandb_args.hpp"

namespace velmora {

// `velmora reporter`: started by the training-side library for each run.
struct ReporterArgs {
    std::string run_dir;  // a path: the argument's bytes as the OS passed them
    std::string run_id;   // valid UTF-8; its form is not checked
};

// `velmora sync [PATH] [--all]`: the handler decides what neither/both mean.
struct SyncArgs {
    std::optional<std::string> path;  // a path: bytes kept as given
    bool all = false;
};

// `velmora login [--key KEY] [--host HOST]`
struct LoginArgs {
    std::optional<std::string> key;
    std::optional<std::string> host;
};

// `velmora logout [--host HOST]`
struct LogoutArgs {
    std::optional<std::string> host;
};

// `velmora verify [--host HOST]`
struct VerifyArgs {
    std::optional<std::string> host;
};

// `velmora get <SUBCOMMAND>`: one struct per subcommand, in help order.
struct GetProjectsArgs {
    OutputFormat format = OutputFormat::Text;
};
struct GetProjectArgs {
    std::string name;
    OutputFormat format = OutputFormat::Text;
};
struct GetRunsArgs {
    std::optional<std::string> project;
    std::uint32_t limit = 100;
    std::optional<std::string> cursor;
    OutputFormat format = OutputFormat::Text;
};
struct GetRunArgs {
    std::string run_id;
    OutputFormat format = OutputFormat::Text;
};
struct GetMetricSummaryArgs {
    std::string run_id;
    OutputFormat format = OutputFormat::Text;
};
struct GetMetricArgs {
    std::string run_id;
    std::string name;
    std::optional<std::string> resolution;
    std::optional<std::uint64_t> after_step;
    std::optional<std::uint64_t> limit;
    MetricOutputFormat format = MetricOutputFormat::Text;
    std::optional<std::string> output;
};
struct GetMetricsArgs {
    std::vector<std::string> runs;
    std::vector<std::string> metrics;
    std::optional<std::string> resolution;
    std::optional<std::uint64_t> after_step;
    std::optional<std::uint64_t> limit;
    MetricsExportFormat format = MetricsExportFormat::Json;
    std::optional<std::string> output;
};
struct GetFilesArgs {
    std::string run_id;
    OutputFormat format = OutputFormat::Text;
};
struct GetMediaArgs {
    std::string run_id;
    OutputFormat format = OutputFormat::Text;
};
struct GetAssetsArgs {
    std::vector<std::string> runs;
    std::vector<std::string> types;
    std::optional<std::uint64_t> after_step;
    OutputFormat format = OutputFormat::Json;
};
struct GetIncidentsArgs {
    OutputFormat format = OutputFormat::Text;
    std::optional<std::string> project;
    std::optional<std::string> status;
    std::uint64_t stalled_after = 900;  // seconds
};
using GetCommands = std::variant<GetProjectsArgs, GetProjectArgs, GetRunsArgs, GetRunArgs, GetMetricSummaryArgs,
                                 GetMetricArgs, GetMetricsArgs, GetFilesArgs, GetMediaArgs, GetAssetsArgs,
                                 GetIncidentsArgs>;
struct GetArgs {
    GetCommands command;
};

// `velmora export velmora RUN_ID [METRIC]`: the format is free text, checked
// by the service.
struct ExportVelmoraArgs {
    std::string run_id;  // one id or several separated by ","
    std::optional<std::string> metric;
    std::string format = "parquet";
    std::optional<std::string> output;
};
using ExportCommands = std::variant<ExportVelmoraArgs, ExportWandbArgs>;
struct ExportArgs {
    ExportCommands command;
};

using ImportCommands = std::variant<ImportWandbArgs>;

struct ImportArgs {
    ImportCommands command;
};

// `velmora monitor watch [RUN_ID] [--format FORMAT] [--project PROJECT]
// [--status STATUS] [--stalled-after SECONDS] [--once]`
struct MonitorWatchArgs {
    std::optional<std::string> run_id;
    WatchFormat format = WatchFormat::Text;
    std::optional<std::string> project;
    std::optional<std::string> status;
    std::uint64_t stalled_after = 900;
    bool once = false;
};
using MonitorCommands = std::variant<MonitorWatchArgs>;

struct MonitorArgs {
    MonitorCommands command;
};

// `velmora import-job wandb --host HOST --job-id JOB_ID`
struct ImportJobWandbArgs {
    std::string host;    // base URL of the control plane
    std::string job_id;
};
using ImportJobCommands = std::variant<ImportJobWandbArgs>;

struct ImportJobArgs {
    ImportJobCommands command;
};

// One variant per command, in the order of the help listing.
using Commands = std::variant<ReporterArgs, SyncArgs, LoginArgs, LogoutArgs, VerifyArgs,
                              GetArgs, MonitorArgs, ExportArgs, ImportArgs, ImportJobArgs>;

// The whole parsed command line: exactly one command.
struct Cli {
    Commands command;
};

}  // namespace velmora
