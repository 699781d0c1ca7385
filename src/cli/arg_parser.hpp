#pragma once
// Reads argv against a declared command tree. The outcome is either the
// matches (what was given, by argument id) or the text the process must
// print and the status it must end with: help, version or a usage error.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_spec.hpp"

namespace velmora::cli {

// What one command on the command line was given.
struct ArgMatches {
    std::string name;                            // the command's name
    std::map<std::string, std::string> values;   // option and positional values by id (defaults applied)
    std::set<std::string> flags;                 // ids of the flags given
    std::map<std::string, std::vector<std::string>> lists;  // pieces of list options by id
    std::vector<std::string> raw;                // what a pass-through command was given
    std::shared_ptr<ArgMatches> subcommand;      // the chosen subcommand, if any

    bool has(const std::string& id) const { return values.count(id) != 0; }
    bool flag(const std::string& id) const { return flags.count(id) != 0; }
    // The pieces of a list option, empty when it was not given.
    std::vector<std::string> list(const std::string& id) const {
        auto it = lists.find(id);
        return it == lists.end() ? std::vector<std::string>{} : it->second;
    }
};

// The process must print text and end: help and version (status 0, standard
// output), usage errors (status 2, standard error).
struct ParseExit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

using ParseOutcome = std::variant<ArgMatches, ParseExit>;

// argv[0] is the invocation name; its last path component is the program
// name shown in usage lines.
ParseOutcome parse_args(const CommandSpec& root, const std::vector<std::string>& argv);

}  // namespace velmora::cli
