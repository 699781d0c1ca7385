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

// The commands whose argument trees are not part of this build yet. They keep
// what followed the command name so that their handlers can say so clearly.
struct GetArgs {
    std::vector<std::string> raw_args;
};
struct ExportArgs {
    std::vector<std::string> raw_args;
};
struct ImportArgs {
    std::vector<std::string> raw_args;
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
