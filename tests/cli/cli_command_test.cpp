// The velmora command tree: what each command line parses to, and the exact
// texts and statuses of help, version and usage errors.
#include <gtest/gtest.h>

#include "cli/cli_command.hpp"
#include "cli/parse_cli.hpp"

namespace velmora {
namespace {

using testing::Argv;
using testing::parse_exit;
using testing::parse_ok;

// Runs whole velmora command lines through the parser and checks both outcomes: the typed
// arguments held in Cli::command, or an exit with its text, status and stream. parse_ok and
// parse_exit take the arguments without a program name, while tests that call try_parse_cli supply
// it themselves. Commands with subcommands hold a second variant, so reading one takes two
// std::get calls, and either throws on the wrong alternative. Many texts are compared whole, so a
// changed description, option order or column width has to be changed here as well.
TEST(CliCommand, ReporterShortLongAndEqualsFormsAgree) {
    // The last form covers short options with the value attached: "-druns/a" gives "runs/a", and
    // in "-r=xyz" the "=" is dropped, giving "xyz".
    for (const Argv& args : {Argv{"reporter", "-d", "runs/a", "-r", "xyz"},
                             Argv{"reporter", "--run-dir=runs/a", "--run-id=xyz"},
                             Argv{"reporter", "--run-id", "xyz", "--run-dir", "runs/a"},
                             Argv{"reporter", "-druns/a", "-r=xyz"}}) {
        Cli cli = parse_ok(args);
        auto* r = std::get_if<ReporterArgs>(&cli.command);
        // An ASSERT, because the lines below dereference r; it leaves the whole test, not just
        // this round of the loop.
        ASSERT_NE(r, nullptr) << args[1];
        EXPECT_EQ(r->run_id, "xyz");
        EXPECT_EQ(r->run_dir, "runs/a");
    }
}

TEST(CliCommand, SyncPathAndFlag) {
    auto alone = std::get<SyncArgs>(parse_ok({"sync"}).command);
    // Without a path the optional is empty, which is different from a path that is an empty
    // string.
    EXPECT_FALSE(alone.path);
    EXPECT_FALSE(alone.all);
    // --all takes no value, so "runs/x" after it becomes the positional path. The parser accepts
    // the two together.
    auto both = std::get<SyncArgs>(parse_ok({"sync", "--all", "runs/x"}).command);
    EXPECT_EQ(both.path, "runs/x");
    EXPECT_TRUE(both.all);
    // After "--" a path may begin with a dash.
    auto dashed = std::get<SyncArgs>(parse_ok({"sync", "--", "-odd"}).command);
    EXPECT_EQ(dashed.path, "-odd");
}

TEST(CliCommand, AccountCommandsAndImportJob) {
    auto login = std::get<LoginArgs>(parse_ok({"login", "--host", "h", "--key=k"}).command);
    EXPECT_EQ(login.key, "k");
    EXPECT_EQ(login.host, "h");
    // An empty value joined by "=" is a value, not a missing one.
    auto empty_key = std::get<LoginArgs>(parse_ok({"login", "--key="}).command);
    EXPECT_EQ(empty_key.key, "");
    EXPECT_FALSE(std::get<LogoutArgs>(parse_ok({"logout"}).command).host);
    EXPECT_EQ(std::get<VerifyArgs>(parse_ok({"verify", "--host", "x"}).command).host, "x");

    auto job = std::get<ImportJobArgs>(parse_ok({"import-job", "wandb", "--job-id", "j1", "--host", "https://c"}).command);
    // This is a reference into `job`, so `job` has to stay a named variable for as long as `wandb`
    // is used.
    auto& wandb = std::get<ImportJobWandbArgs>(job.command);
    EXPECT_EQ(wandb.host, "https://c");
    EXPECT_EQ(wandb.job_id, "j1");
}

// Parses the arguments that follow `import wandb` and returns a copy of the innermost struct. The
// outer std::get picks the import command and the inner one its wandb subcommand; args is taken by
// value, so the insert does not touch the caller's list.
ImportWandbArgs parse_import(Argv args) {
    args.insert(args.begin(), {"import", "wandb"});
    return std::get<ImportWandbArgs>(std::get<ImportArgs>(parse_ok(args).command).command);
}

TEST(CliCommand, ImportWandbDefaultsAndEveryOption) {
    // The source directory is the one required argument, so this line shows the default of
    // everything else.
    auto d = parse_import({"./export"});
    EXPECT_EQ(d.source_dir, "./export");
    EXPECT_EQ(d.method, "pipeline");
    EXPECT_EQ(d.concurrency, 20u);
    EXPECT_EQ(d.limit, 5u);
    // Options without a default stay empty instead of becoming zero. That keeps a missing
    // --timeout apart from `--timeout 0`, which is checked below.
    EXPECT_FALSE(d.host || d.api_key || d.project || d.run || d.sample || d.timeout || d.started_after);
    EXPECT_FALSE(d.dry_run || d.inspect || d.estimate || d.direct || d.legacy);

    // Shows how little the parser judges: --method takes free text, "+7" is read as 7, zero is
    // accepted for --limit and --timeout, and "90D" is kept as typed. The five flags are accepted
    // together, so a rule about combining them cannot rely on the parser.
    auto a = parse_import({"src", "--host", "h", "--api-key", "k", "--method", "anything at all", "--concurrency",
                           "+7", "--project", "P", "--run", "r1", "--sample", "3", "--dry-run", "--inspect",
                           "--estimate", "--limit", "0", "--direct", "--timeout", "0", "--started-after", "90D",
                           "--legacy"});
    EXPECT_EQ(a.host, "h");
    EXPECT_EQ(a.api_key, "k");
    EXPECT_EQ(a.method, "anything at all");
    EXPECT_EQ(a.concurrency, 7u);
    EXPECT_EQ(a.project, "P");
    EXPECT_EQ(a.run, "r1");
    EXPECT_EQ(a.sample, 3u);
    EXPECT_TRUE(a.dry_run && a.inspect && a.estimate && a.direct && a.legacy);
    EXPECT_EQ(a.limit, 0u);
    EXPECT_EQ(a.timeout, 0u);
    EXPECT_EQ(a.started_after, "90D");
    // 2^64 - 1 is the largest value that fits; the next test shows one more, 18446744073709551616,
    // being refused for --timeout.
    EXPECT_EQ(parse_import({"s", "--concurrency", "18446744073709551615"}).concurrency, 18446744073709551615u);
}

TEST(CliCommand, ImportWandbUsageErrors) {
    struct Case {
        Argv args;
        std::string message;
    };
    // In the option cases "s" fills the required SOURCE_DIR, so the option is the only thing wrong
    // with the line. An empty number has its own message, apart from the one for invalid digits.
    for (const auto& c : std::vector<Case>{
             {{"import", "wandb"}, "the following required arguments were not provided:\n  <SOURCE_DIR>"},
             {{"import", "wandb", "s", "--concurrency", "-1"},
              "invalid value '-1' for '--concurrency <CONCURRENCY>': invalid digit found in string"},
             {{"import", "wandb", "s", "--sample", "1.5"},
              "invalid value '1.5' for '--sample <SAMPLE>': invalid digit found in string"},
             {{"import", "wandb", "s", "--limit="}, "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
             {{"import", "wandb", "s", "--timeout", "18446744073709551616"},
              "invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too large to fit in target type"},
             {{"import", "wandb", "s", "--nope"}, "unexpected argument '--nope' found"},
             {{"import", "wandb", "s", "-d"}, "unexpected argument '-d' found"},
         }) {
        auto exit = parse_exit(c.args);
        EXPECT_EQ(exit.status, 2) << c.message;
        EXPECT_TRUE(exit.to_stderr);
        // Searches for a fragment, since the text also carries the "error: " prefix and the usage
        // lines.
        EXPECT_NE(exit.text.find(c.message), std::string::npos) << exit.text;
    }
    // A command that needs a subcommand and gets no further arguments prints its help, but with
    // the status of a usage error. Asking for help, as further down, exits with 0.
    auto alone = parse_exit({"import"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_TRUE(alone.text.starts_with("Import runs from external platforms\n\nUsage: velmora import <COMMAND>\n"))
        << alone.text;
    EXPECT_NE(alone.text.find("  wandb  Import runs from a Weights & Biases export directory\n"), std::string::npos);
    auto help = parse_exit({"import", "wandb", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.text.find("Usage: velmora import wandb [OPTIONS] <SOURCE_DIR>\n"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find("--limit <LIMIT>"), std::string::npos);
    EXPECT_NE(help.text.find("Max runs to inspect (only with --inspect) [default: 5]"), std::string::npos) << help.text;
}

TEST(CliCommand, MonitorWatchOptions) {
    auto plain = std::get<MonitorWatchArgs>(std::get<MonitorArgs>(parse_ok({"monitor", "watch"}).command).command);
    EXPECT_FALSE(plain.run_id);
    EXPECT_EQ(plain.format, WatchFormat::Text);
    // In seconds, so 15 minutes; `get incidents` has the same default.
    EXPECT_EQ(plain.stalled_after, 900u);
    EXPECT_FALSE(plain.once);

    // "Running" is kept as typed, with no change of case and no check against a list at this
    // stage.
    auto full = std::get<MonitorWatchArgs>(
        std::get<MonitorArgs>(parse_ok({"monitor", "watch", "r1", "--format", "ndjson", "--project", "P", "--status",
                                        "Running", "--stalled-after", "18446744073709551615", "--once"})
                                  .command)
            .command);
    EXPECT_EQ(full.run_id, "r1");
    EXPECT_EQ(full.format, WatchFormat::Ndjson);
    EXPECT_EQ(full.project, "P");
    EXPECT_EQ(full.status, "Running");
    // The parser sets no cap below the 64-bit maximum, so code that uses this value can receive
    // one whose millisecond form does not fit in 64 bits.
    EXPECT_EQ(full.stalled_after, 18446744073709551615ull);
    EXPECT_TRUE(full.once);
}

TEST(CliCommand, MonitorWatchLongHelpAddsTheStreamingHint) {
    // Ending the text with "Usage:" pins the hint between the description and the usage line, with
    // nothing else in between.
    const std::string hint =
        "Continuously monitor run changes for the authenticated user\n\nUse `--format ndjson` for streaming "
        "automation and `--format json --once` for a one-shot machine-readable snapshot.\n\nUsage:";
    // rfind with position 0 can match only at the very start, so this is a prefix check; it gives
    // npos when the text begins differently.
    EXPECT_EQ(parse_exit({"monitor", "watch", "--help"}).text.rfind(hint, 0), 0u);
    // `help` followed by a command path gives the long form, like --help; only -h gives the short
    // one.
    EXPECT_EQ(parse_exit({"help", "monitor", "watch"}).text.rfind(hint, 0), 0u);
    std::string short_help = parse_exit({"monitor", "watch", "-h"}).text;
    EXPECT_EQ(short_help.find("streaming automation"), std::string::npos);
    EXPECT_EQ(short_help.rfind("Continuously monitor run changes for the authenticated user\n\nUsage:", 0), 0u);
}

TEST(CliCommand, MonitorWatchUsageErrors) {
    // "csv" is a format of other commands but not of this one: each command has its own closed
    // list. The last line fails on the subcommand name instead of an option.
    for (const Argv& argv : {Argv{"monitor", "watch", "--format", "csv"}, Argv{"monitor", "watch", "--stalled-after", "-1"},
                             Argv{"monitor", "watch", "--stalled-after", "1.5"}, Argv{"monitor", "other"}}) {
        EXPECT_EQ(parse_exit(argv).status, 2) << argv.back();
    }
}

// Both commands that take --stalled-after read it alike, with the same
// texts for values that are not a number of seconds.
TEST(CliCommand, StalledAfterIsReadAlikeByWatchAndIncidents) {
    // The third value is 2^64, one above the largest that fits, and so gets a different message
    // from the two that are malformed.
    const std::pair<std::string, std::string> bad[] = {
        {"1.5", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
    };
    for (const Argv& command : {Argv{"monitor", "watch"}, Argv{"get", "incidents"}}) {
        for (const auto& [value, problem] : bad) {
            // A fresh copy for each value; appending to `command` itself would pile up several
            // --stalled-after options on one line.
            Argv argv = command;
            argv.push_back("--stalled-after=" + value);
            auto exit = parse_exit(argv);
            EXPECT_EQ(exit.status, 2) << value;
            // Only the first line is compared, because the usage text after it names the command
            // and so differs between the two.
            EXPECT_EQ(exit.text.rfind("error: invalid value '" + value + "' for '--stalled-after <STALLED_AFTER>': " +
                                          problem + "\n",
                                      0),
                      0u)
                << exit.text;
        }
    }
    auto incidents = std::get<GetIncidentsArgs>(
        std::get<GetArgs>(parse_ok({"get", "incidents", "--stalled-after", "+60"}).command).command);
    // A leading plus sign is accepted and dropped, as with --concurrency.
    EXPECT_EQ(incidents.stalled_after, 60u);
}

TEST(CliCommand, PathValuesKeepRawBytesButTextValuesMustBeUtf8) {
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so this string can stand for a file name
    // but not for text.
    const std::string bad = "run-\xff\xfe";
    // File names on POSIX systems are plain bytes, so a run directory with such a name must come
    // through unchanged. Rejecting or replacing the bytes would make that directory unreachable
    // from the command line.
    EXPECT_EQ(std::get<ReporterArgs>(parse_ok({"reporter", "-d", bad, "-r", "a"}).command).run_dir, bad);
    EXPECT_EQ(std::get<SyncArgs>(parse_ok({"sync", bad}).command).path, bad);

    // Covers a separate value, a short option, a value joined by "=" and, last, the place of the
    // subcommand name. That last one reports the encoding and not an unrecognized subcommand.
    for (const Argv& args : {Argv{"login", "--host", bad}, Argv{"reporter", "-d", "x", "-r", bad},
                             Argv{"import-job", "wandb", "--host", "h", "--job-id=" + bad}, Argv{bad}}) {
        auto exit = parse_exit(args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_EQ(exit.text.rfind("error: invalid UTF-8 was detected in one or more arguments\n", 0), 0u) << exit.text;
    }
}

TEST(CliCommand, VersionOnlyOnTheRoot) {
    for (const char* flag : {"--version", "-V"}) {
        auto exit = parse_exit({flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_FALSE(exit.to_stderr);
        EXPECT_EQ(exit.text, "velmora 1.0.0\n");
    }
    // Both required options are missing here as well, yet the unknown argument is what gets
    // reported: it stops parsing before the check for required arguments.
    auto exit = parse_exit({"reporter", "--version"});
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.text,
              "error: unexpected argument '--version' found\n"
              "\n"
              "Usage: velmora reporter --run-dir <RUN_DIR> --run-id <RUN_ID>\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(CliCommand, RootHelp) {
    // The longest name, "import-job", sets the column of the descriptions. A longer command name
    // would shift every line of the command list.
    const std::string root_help =
        "Training metrics platform CLI & reporter\n"
        "\n"
        "Usage: velmora <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  reporter    Run the metrics collection reporter for a single run\n"
        "  sync        Sync orphaned runs (replay WAL, upload logs, finish)\n"
        "  login       Authenticate with an API key\n"
        "  logout      Remove saved API key (for a specific host, or the default key)\n"
        "  verify      Show configuration and verify server connectivity\n"
        "  get         Read data from the velmora public API\n"
        "  monitor     Stream live monitoring data\n"
        "  export      Export data from velmora or external platforms\n"
        "  import      Import runs from external platforms\n"
        "  import-job  Run a control-plane-managed import job\n"
        "  help        Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "  -h, --help     Print help\n"
        "  -V, --version  Print version\n";
    // `help help` shows the root help too, not a page about the help command.
    for (const Argv& args : {Argv{"--help"}, Argv{"-h"}, Argv{"help"}, Argv{"help", "help"}}) {
        auto exit = parse_exit(args);
        EXPECT_EQ(exit.status, 0);
        EXPECT_FALSE(exit.to_stderr);
        EXPECT_EQ(exit.text, root_help);
    }
    // Nothing at all: the same help, but as a usage failure on stderr.
    auto bare = parse_exit({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_EQ(bare.text, root_help);
}

TEST(CliCommand, CommandHelpTexts) {
    // --all has no short form, so it is indented to line up with the long name of "-h, --help".
    // The optional path is in square brackets both in the usage line and in its own section.
    EXPECT_EQ(parse_exit({"sync", "--help"}).text,
              "Sync orphaned runs (replay WAL, upload logs, finish)\n"
              "\n"
              "Usage: velmora sync [OPTIONS] [PATH]\n"
              "\n"
              "Arguments:\n"
              "  [PATH]  Path to a specific run directory to sync\n"
              "\n"
              "Options:\n"
              "      --all   Scan .velmora/ for all unsynced runs\n"
              "  -h, --help  Print help\n");
    // Required options are spelled out in the usage line. With no optional ones left besides
    // --help there is no "[OPTIONS]", unlike in the usage of sync.
    EXPECT_EQ(parse_exit({"help", "reporter"}).text,
              "Run the metrics collection reporter for a single run\n"
              "\n"
              "Usage: velmora reporter --run-dir <RUN_DIR> --run-id <RUN_ID>\n"
              "\n"
              "Options:\n"
              "  -d, --run-dir <RUN_DIR>  Path to the run directory (e.g. .velmora/run-20260219_143052-a1b2c3d4/)\n"
              "  -r, --run-id <RUN_ID>    Run ID (8 hex chars, e.g. a1b2c3d4)\n"
              "  -h, --help               Print help\n");
    // `help` also works below the root, and the usage line still shows the full path from the
    // program name down.
    auto wandb = parse_exit({"import-job", "help", "wandb"});
    EXPECT_EQ(wandb.status, 0);
    EXPECT_NE(wandb.text.find("Usage: velmora import-job wandb --host <HOST> --job-id <JOB_ID>\n"), std::string::npos);
    // find returns the offset of the usage line. It must equal the length of the description and
    // blank line, 30 characters, so nothing stands before or between them.
    EXPECT_EQ(parse_exit({"login", "-h"}).text.find("Usage: velmora login [OPTIONS]\n"),
              std::string("Authenticate with an API key\n\n").size());
}

TEST(CliCommand, ImportJobAloneShowsItsHelpOnStderr) {
    // Nothing after the command gives the help text. Compare `import-job --` in the usage errors
    // below, where the extra argument leads to an "error:" message that lists the subcommands.
    auto exit = parse_exit({"import-job"});
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text,
              "Run a control-plane-managed import job\n"
              "\n"
              "Usage: velmora import-job <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  wandb  Execute a W&B import job claimed from the velmora control plane\n"
              "  help   Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -h, --help  Print help\n");
}

// One refused command line, without the program name, and the complete text it must produce.
struct UsageErrorCase {
    Argv args;
    std::string expected;
};

TEST(CliCommand, UsageErrors) {
    // Each shared piece starts with a newline. Joined to a message that already ends in one, it
    // makes the blank line between the sections.
    const std::string reporter_usage = "\nUsage: velmora reporter --run-dir <RUN_DIR> --run-id <RUN_ID>\n";
    const std::string wandb_usage = "\nUsage: velmora import-job wandb --host <HOST> --job-id <JOB_ID>\n";
    const std::string try_help = "\nFor more information, try '--help'.\n";
    // Missing arguments are listed together, and only those not given. -d and --run-dir count as
    // the same argument, and the repeat is reported under the long name whichever form was typed.
    // A following option name is not taken as a value, so `--key --host h` leaves --key without
    // one. Long names cannot be shortened: "--run-di" is refused, though it is close enough to a
    // real name to earn a tip, while "--bogus" gets none.
    const std::vector<UsageErrorCase> cases = {
        {{"reporter", "--run-dir", "d"},
         "error: the following required arguments were not provided:\n  --run-id <RUN_ID>\n" + reporter_usage +
             try_help},
        {{"reporter"},
         "error: the following required arguments were not provided:\n  --run-dir <RUN_DIR>\n  --run-id <RUN_ID>\n" +
             reporter_usage + try_help},
        {{"import-job", "wandb", "--job-id", "j"},
         "error: the following required arguments were not provided:\n  --host <HOST>\n" + wandb_usage + try_help},
        {{"reporter", "-d", "a", "--run-dir", "b", "-r", "c"},
         "error: the argument '--run-dir <RUN_DIR>' cannot be used multiple times\n" + reporter_usage + try_help},
        {{"sync", "--all", "--all"},
         "error: the argument '--all' cannot be used multiple times\n\nUsage: velmora sync [OPTIONS] [PATH]\n" +
             try_help},
        {{"login", "--key"},
         "error: a value is required for '--key <KEY>' but none was supplied\n\nUsage: velmora login [OPTIONS]\n" +
             try_help},
        {{"login", "--key", "--host", "h"},
         "error: a value is required for '--key <KEY>' but none was supplied\n\nUsage: velmora login [OPTIONS]\n" +
             try_help},
        {{"reporter", "-d", "a", "-r", "b", "--bogus"},
         "error: unexpected argument '--bogus' found\n" + reporter_usage + try_help},
        {{"reporter", "-d", "a", "-r", "b", "-x"},
         "error: unexpected argument '-x' found\n" + reporter_usage + try_help},
        {{"reporter", "--run-di", "a"},
         "error: unexpected argument '--run-di' found\n\n  tip: a similar argument exists: '--run-dir'\n" +
             reporter_usage + try_help},
        {{"sync", "a", "b"},
         "error: unexpected argument 'b' found\n\nUsage: velmora sync [OPTIONS] [PATH]\n" + try_help},
        {{"sync", "--all=yes"},
         "error: unexpected value 'yes' for '--all' found; no more were expected\n\nUsage: velmora sync [OPTIONS] "
         "[PATH]\n" +
             try_help},
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n\nUsage: velmora <COMMAND>\n" + try_help},
        {{"synk"},
         "error: unrecognized subcommand 'synk'\n\n  tip: a similar subcommand exists: 'sync'\n\nUsage: velmora "
         "<COMMAND>\n" +
             try_help},
        {{"import-job", "nope"},
         "error: unrecognized subcommand 'nope'\n\nUsage: velmora import-job <COMMAND>\n" + try_help},
        {{"help", "nope"}, "error: unrecognized subcommand 'nope'\n\nUsage: velmora <COMMAND>\n" + try_help},
        {{"import-job", "--"},
         "error: 'velmora import-job' requires a subcommand but one was not provided\n  [subcommands: wandb, "
         "help]\n\nUsage: velmora import-job <COMMAND>\n" +
             try_help},
    };
    for (const auto& c : cases) {
        auto exit = parse_exit(c.args);
        EXPECT_EQ(exit.status, 2) << c.args[0];
        EXPECT_TRUE(exit.to_stderr);
        // The whole text is compared, so blank lines and the final newline count too.
        EXPECT_EQ(exit.text, c.expected);
    }
}

TEST(CliCommand, UsageLinesNameTheInvokedProgram) {
    // The usage line takes the last part of the path the program was started by: "/opt/tools/vm"
    // gives "vm".
    auto exit = std::get<cli::ParseExit>(try_parse_cli({"/opt/tools/vm", "sync", "x", "y"}));
    EXPECT_NE(exit.text.find("Usage: vm sync [OPTIONS] [PATH]\n"), std::string::npos) << exit.text;
    // The version text always names the program itself.
    EXPECT_EQ(std::get<cli::ParseExit>(try_parse_cli({"/opt/tools/vm", "-V"})).text, "velmora 1.0.0\n");
}

TEST(CliCommand, ConversionErrorsNameWhatIsMissing) {
    // Builds the matches by hand to reach the errors of the conversion step itself. Command lines
    // with these mistakes are refused by the parser earlier, with the texts tested above.
    cli::ArgMatches root;
    EXPECT_EQ(commands_from_arg_matches(root).error().display(), "a subcommand is required but one was not provided");
    // The subcommand is held by pointer and starts out null, which is what the first check relies
    // on. It has to be created before a name is set, and the same object is then changed in place
    // for the next two checks.
    root.subcommand = std::make_shared<cli::ArgMatches>();
    root.subcommand->name = "teleport";
    EXPECT_EQ(commands_from_arg_matches(root).error().display(), "the subcommand 'teleport' wasn't recognized");
    root.subcommand->name = "reporter";
    // Keys are argument ids with an underscore, not option names with a dash, and the error names
    // the missing argument by its id as well. With run_dir present, run_id is the one left to
    // report.
    root.subcommand->values["run_dir"] = "d";
    EXPECT_EQ(commands_from_arg_matches(root).error().display(),
              "the following required argument was not provided: run_id");
}

}  // namespace
}  // namespace velmora
