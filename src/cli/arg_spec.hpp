#pragma once
// The declared shape of a command line: commands, their arguments and help
// texts. The parser reads argv against this tree and generates the help,
// usage and error texts from it, so each text is written down once.

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

enum class ValueKind {
    Text,  // must be valid UTF-8
    Path,  // bytes kept exactly as the operating system passed them
    Flag,  // no value: true when present
};

// One argument: an option (`-d`, `--run-dir`) or, without names, a positional.
struct ArgSpec {
    std::string id;              // field name the conversion reads, e.g. "run_dir"
    char short_name = 0;         // 0 when the option has no short form
    std::string long_name;       // without the dashes; empty for a positional
    std::string value_name;      // "RUN_DIR"; empty for a flag
    ValueKind kind = ValueKind::Text;
    bool required = false;
    std::string help;
    std::optional<std::string> default_value;
    std::vector<std::string> possible_values;  // a closed value list, when not empty

    bool positional() const { return long_name.empty() && short_name == 0; }
};

// One command of the tree; the root is a command too.
struct CommandSpec {
    std::string name;
    std::string about;
    // More text that only the long help (--help, `help`) shows after the
    // about, with an empty line between.
    std::string long_about;
    std::string version;  // only the root carries one: it gets -V/--version
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;
    bool subcommand_required = false;
    // Commands whose own tree is not built: everything after the name is
    // kept raw for the handler (only a leading -h/--help is understood).
    bool pass_through = false;
};

}  // namespace velmora::cli
