/*
 * Builds the command line's help, usage and usage-error texts from command and argument specs,
 * returning strings and printing nothing. For a help page, rows of left column and help text are
 * gathered per section, then each section is aligned on its own. Help pages and usage errors take
 * their usage from the same function, so both show a command alike. The page for `help` itself
 * comes from a spec made on the spot and sent down the same path.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <utility>

#include "basics/text.hpp"

namespace velmora::cli {

namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

using Entry = std::pair<std::string, std::string>;  // left column, help text

// Each part brings its own leading space, so the result can directly follow the help text: a
// default of 5 with values a and b gives " [default: 5] [possible values: a, b]", and an argument
// with neither gives an empty string.
std::string value_suffix(const ArgSpec& arg) {
    std::string out;
    if (arg.default_value) out += " [default: " + *arg.default_value + "]";
    if (!arg.possible_values.empty()) {
        out += " [possible values: ";
        for (size_t i = 0; i < arg.possible_values.size(); ++i) {
            if (i) out += ", ";
            out += arg.possible_values[i];
        }
        out += "]";
    }
    return out;
}

std::string option_left(const ArgSpec& arg) {
    std::string out;
    if (arg.short_name) {
        out += '-';
        out += arg.short_name;
        if (!arg.long_name.empty()) out += ", ";
    } else {
        out += "    ";  // keeps long names in line with those that have a short form
    }
    if (!arg.long_name.empty()) out += "--" + arg.long_name;
    if (!arg.value_name.empty()) out += " <" + arg.value_name + ">";
    return out;
}

// The width is counted in Unicode scalars, not bytes. With "-h, --help" (10) and "-V, --version"
// (13) as the only entries, both help texts start after 2 + 13 + 2 = 17 columns.
void append_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    size_t width = 0;
    for (const auto& e : entries) width = std::max(width, scalar_count(e.first));
    out += "\n";
    out += heading;
    out += ":\n";
    for (const auto& [left, help] : entries) {
        out += "  ";
        // Left unpadded, so a row without help gets no trailing spaces; its left column still
        // counts towards the width.
        if (help.empty()) {
            out += left;
        } else {
            out += pad_right(left, width);
            out += "  ";
            out += help;
        }
        out += "\n";
    }
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
    if (arg.positional()) {
        return (arg.required ? "<" : "[") + arg.value_name + (arg.required ? ">" : "]");
    }
    // An argument with both forms is named by the long one alone.
    std::string out = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
    if (!arg.value_name.empty()) out += " <" + arg.value_name + ">";
    return out;
}

std::string usage_line(const CommandSpec& cmd, std::string_view command_path) {
    std::string out(command_path);
    if (cmd.pass_through) return out;
    // Only declared options count, not the built-in --help and --version: a command whose options
    // are all required shows no [OPTIONS].
    bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                        [](const ArgSpec& a) { return !a.positional() && !a.required; });
    if (optional_options) out += " [OPTIONS]";
    for (const auto& a : cmd.args) {
        if (!a.positional() && a.required) out += " " + arg_display(a);
    }
    for (const auto& a : cmd.args) {
        if (a.positional()) out += " " + arg_display(a);
    }
    if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string help_text(const CommandSpec& cmd, std::string_view command_path, bool long_form) {
    std::string out;
    const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty()) {
        out += about;
        out += "\n\n";
    }
    out += "Usage: " + usage_line(cmd, command_path) + "\n";

    std::vector<Entry> commands;
    for (const auto& sub : cmd.subcommands) commands.emplace_back(sub.name, sub.about);
    if (!cmd.subcommands.empty()) commands.emplace_back("help", kHelpCommandAbout);

    std::vector<Entry> positionals;
    std::vector<Entry> options;
    if (!cmd.pass_through) {
        for (const auto& a : cmd.args) {
            if (a.positional()) {
                positionals.emplace_back(arg_display(a), a.help + value_suffix(a));
            } else {
                options.emplace_back(option_left(a), a.help + value_suffix(a));
            }
        }
    }
    // Added for pass-through commands too, so the Options section is never empty.
    options.emplace_back("-h, --help", "Print help");
    if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");

    append_section(out, "Commands", commands);
    append_section(out, "Arguments", positionals);
    append_section(out, "Options", options);
    return out;
}

std::string help_command_help(std::string_view parent_path) {
    CommandSpec help;
    help.name = "help";
    help.about = std::string(kHelpCommandAbout);
    ArgSpec command;
    command.id = "command";
    command.value_name = "COMMAND";
    command.help = "Print help for the subcommand(s)";
    help.args.push_back(std::move(command));
    std::string text = help_text(help, std::string(parent_path) + " help");
    // The subcommand path may name several commands.
    for (std::size_t at = 0; (at = text.find("[COMMAND]", at)) != std::string::npos;) {
        // Inserted after alignment, which shifts no other row: this argument is alone in its
        // section.
        text.insert(at + 9, "...");
        // Skips the 9 characters matched and the 3 dots; searching again from the same place would
        // find the same match forever.
        at += 12;
    }
    return text;
}

std::string usage_error_text(const CommandSpec& cmd, std::string_view command_path,
                             std::string_view message, std::string_view tip) {
    std::string out = "error: ";
    out += message;
    out += "\n";
    if (!tip.empty()) {
        out += "\n  tip: ";
        out += tip;
        out += "\n";
    }
    out += "\nUsage: " + usage_line(cmd, command_path) + "\n";
    out += "\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace velmora::cli
