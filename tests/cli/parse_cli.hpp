#pragma once
// Parsing a command line in tests: the values it gives, or the exit it ends
// with (help, version, usage error).

#include <gtest/gtest.h>

#include "cli/cli_command.hpp"

namespace velmora::testing {

using Argv = std::vector<std::string>;

inline Cli parse_ok(Argv args) {
    args.insert(args.begin(), "/usr/local/bin/velmora");
    auto outcome = try_parse_cli(args);
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
        ADD_FAILURE() << "unexpected exit " << exit->status << ":\n" << exit->text;
        return {};
    }
    return std::get<Cli>(std::move(outcome));
}

inline cli::ParseExit parse_exit(Argv args) {
    args.insert(args.begin(), "velmora");
    auto outcome = try_parse_cli(args);
    if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "parsed, expected an exit";
    return {};
}

}  // namespace velmora::testing
