#pragma once
// The command tree of velmora and the conversion of the parser's matches
// into the plain values of cli/commands.hpp.

#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/arg_spec.hpp"
#include "cli/commands.hpp"
#include "basics/result.hpp"

namespace velmora {

// The complete declared tree: root, the ten commands, their arguments.
cli::CommandSpec cli_command();

// Matches to values. These fail only when the tree and the conversion
// disagree; the error texts are then usage errors.
Result<Cli> cli_from_arg_matches(const cli::ArgMatches& root);
Result<Commands> commands_from_arg_matches(const cli::ArgMatches& root);
Result<GetCommands> get_commands_from_arg_matches(const cli::ArgMatches& get);
Result<ExportCommands> export_commands_from_arg_matches(const cli::ArgMatches& exp);
Result<ImportCommands> import_commands_from_arg_matches(const cli::ArgMatches& import);
Result<MonitorCommands> monitor_commands_from_arg_matches(const cli::ArgMatches& monitor);
Result<ImportJobCommands> import_job_commands_from_arg_matches(const cli::ArgMatches& import_job);

// Parses argv (argv[0] the invocation name) without printing or exiting.
std::variant<Cli, cli::ParseExit> try_parse_cli(const std::vector<std::string>& argv);

}  // namespace velmora
