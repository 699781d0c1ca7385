// Parser features the velmora tree does not exercise yet but the --format
// options of later commands rely on: closed value lists and defaults.
#include <gtest/gtest.h>

#include "cli/arg_parser.hpp"
#include "cli/help_text.hpp"

namespace velmora::cli {
namespace {

// Feeds small hand-built command trees to parse_args and help_text and compares the values,
// statuses and texts that come back. The tree built here, one subcommand with one closed-list
// option, serves the first three tests; the later two build their own roots. parse_args returns a
// variant: ArgMatches for an accepted line, ParseExit for help or an error. std::get throws when
// the other one came back, so a wrong outcome fails the test at once.
CommandSpec format_command() {
    CommandSpec root;
    root.name = "tool";
    root.subcommand_required = true;
    CommandSpec runs;
    runs.name = "runs";
    runs.about = "List runs";
    ArgSpec format;
    format.id = "format";
    format.long_name = "format";
    format.value_name = "FORMAT";
    format.help = "Output format";
    format.default_value = "text";
    format.possible_values = {"text", "json"};
    runs.args.push_back(format);
    root.subcommands.push_back(runs);
    return root;
}

// The parser expects the program name at index 0, so it is put in front here and callers list only
// what follows it.
std::variant<ArgMatches, ParseExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    return parse_args(format_command(), args);
}

TEST(ArgParser, ValueListAcceptsExactMembersAndAppliesTheDefault) {
    // Values are kept as text under the option's id, in the matches of the subcommand and not in
    // those of the root.
    auto given = std::get<ArgMatches>(parse({"runs", "--format", "json"}));
    EXPECT_EQ(given.subcommand->values.at("format"), "json");
    // The default is already in the map after parsing; at() would throw if the key were missing.
    auto defaulted = std::get<ArgMatches>(parse({"runs"}));
    EXPECT_EQ(defaulted.subcommand->values.at("format"), "text");
}

TEST(ArgParser, ValueListRejectsEverythingElse) {
    // Near misses: wrong case, an empty string, a leading space. The "=" form hands each over as a
    // value, even the empty one.
    for (const std::string bad : {"JSON", "Json", "", " json", "csv"}) {
        auto exit = std::get<ParseExit>(parse({"runs", "--format=" + bad}));
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.text,
                  "error: invalid value '" + bad +
                      "' for '--format <FORMAT>'\n  [possible values: text, json]\n\nUsage: tool runs "
                      "[OPTIONS]\n\nFor more information, try '--help'.\n");
    }
}

TEST(ArgParser, HelpShowsDefaultAndPossibleValues) {
    auto exit = std::get<ParseExit>(parse({"runs", "--help"}));
    EXPECT_EQ(exit.text,
              "List runs\n\nUsage: tool runs [OPTIONS]\n\nOptions:\n"
              "      --format <FORMAT>  Output format [default: text] [possible values: text, json]\n"
              "  -h, --help             Print help\n");
}

TEST(ArgParser, HelpColumnsCountCharactersNotBytes) {
    CommandSpec root;
    root.name = "tool";
    // The first name has 5 characters in 6 bytes, since \xc3\xa9 is one letter; the second has 6
    // of both.
    for (const char* name : {"h\xc3\xa9llo", "abcdef"}) {
        CommandSpec sub;
        sub.name = name;
        sub.about = "x";
        root.subcommands.push_back(sub);
    }
    std::string help = help_text(root, "tool");
    // The 5-character name gets 3 spaces and the 6-character one 2, so both descriptions start in
    // the same column. Counting bytes would give both names 2 spaces and shift the first line.
    EXPECT_NE(help.find("  h\xc3\xa9llo   x\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  abcdef  x\n"), std::string::npos) << help;
}

// A negative number after a numeric option is that option's wrong value,
// not a missing one; an option name after it still leaves the value missing.
TEST(ArgParser, NegativeNumberForANumericOptionIsAnInvalidValue) {
    CommandSpec root;
    root.name = "tool";
    ArgSpec limit;
    limit.id = "limit";
    limit.long_name = "limit";
    limit.value_name = "LIMIT";
    // This kind is what lets "-1" count as a value; for `key`, which keeps the default kind, the
    // same text leaves the value missing.
    limit.kind = ValueKind::U32;
    ArgSpec key;
    key.id = "key";
    key.long_name = "key";
    key.value_name = "KEY";
    root.args = {limit, key};
    const std::string usage = "\n\nUsage: tool [OPTIONS]\n\nFor more information, try '--help'.\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "-12x" still counts as a number gone wrong because a digit follows the dash, while "-x"
    // looks like an option. "-0" is refused too: the sign itself is the invalid digit.
    const Case cases[] = {
        {{"--limit", "-1"}, "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--limit", "-0"}, "error: invalid value '-0' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--limit", "-12x"}, "error: invalid value '-12x' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--limit=-1"}, "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--limit", "--key"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"--limit", "-x"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"--key", "-1"}, "error: a value is required for '--key <KEY>' but none was supplied"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"tool"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto exit = std::get<ParseExit>(parse_args(root, argv));
        EXPECT_EQ(exit.status, 2) << c.args[0];
        EXPECT_EQ(exit.text, c.error + usage) << c.args.back();
    }
}

}  // namespace
}  // namespace velmora::cli
