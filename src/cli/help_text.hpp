#pragma once
// Generated texts of the command line: help, usage lines and usage errors.

#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_spec.hpp"

namespace velmora::cli {

// "velmora sync [OPTIONS] [PATH]": the command path (program name first,
// then the subcommand names) and the command's own arguments.
std::string usage_line(const CommandSpec& cmd, std::string_view command_path);

// The full help of a command.
// The long form (--help) adds the command's long about.
std::string help_text(const CommandSpec& cmd, std::string_view command_path, bool long_form = false);

// A usage error: "error: " and the message, an optional tip line, the usage
// of the command concerned and the invitation to try --help.
std::string usage_error_text(const CommandSpec& cmd, std::string_view command_path,
                             std::string_view message, std::string_view tip = {});

// "--run-dir <RUN_DIR>", "--all", "[PATH]" or "<PATH>": how messages name an argument.
std::string arg_display(const ArgSpec& arg);

}  // namespace velmora::cli
