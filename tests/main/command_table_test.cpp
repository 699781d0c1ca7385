// What each command asks of the process, looked up from a parsed command
// line as main does it.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/cli_command.hpp"
#include "main/command_table.hpp"

namespace velmora {
namespace {

ProcessSettings settings_for(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "velmora");
    auto parsed = try_parse_cli(argv);
    const Cli* cli = std::get_if<Cli>(&parsed);
    if (!cli) {
        ADD_FAILURE() << "does not parse: " << std::get<cli::ParseExit>(parsed).text;
        return {};
    }
    // The handler is made but never started.
    return plan_command(cli->command).settings;
}

constexpr int kLargeBlock = 256 * 1024;

struct Case {
    std::vector<std::string> argv;
    ProcessSettings expected;
};

TEST(CommandTable, EachCommandGetsItsSchedulingAndAllocatorLimits) {
    const ProcessSettings plain{};
    const ProcessSettings one_run{Scheduling::OneStrand, 1, std::nullopt};
    const ProcessSettings describe{Scheduling::OneStrand, std::nullopt, std::nullopt};
    const Case cases[] = {
        {{"reporter", "--run-dir", "/tmp/r", "--run-id", "a1b2c3d4"}, one_run},
        {{"sync", "--all"}, one_run},
        {{"sync", "/tmp/r"}, one_run},
        {{"import-job", "wandb", "--host", "http://127.0.0.1:1", "--job-id", "j"},
         {Scheduling::Threads, 2, kLargeBlock}},
        {{"import", "wandb", "/tmp/x"}, {Scheduling::OneStrand, 2, kLargeBlock}},
        {{"import", "wandb", "/tmp/x", "--method", "bulk"}, {Scheduling::OneStrand, 2, kLargeBlock}},
        // Straight into ClickHouse nothing is read back through the ingest
        // service, so the threshold stays glibc's.
        {{"import", "wandb", "/tmp/x", "--direct"}, {Scheduling::OneStrand, 2, std::nullopt}},
        // Describing an import keeps the allocator as it is.
        {{"import", "wandb", "/tmp/x", "--dry-run"}, describe},
        {{"import", "wandb", "/tmp/x", "--inspect", "--direct"}, describe},
        {{"import", "wandb", "/tmp/x", "--estimate"}, describe},
        {{"login", "--key", "k"}, plain},
        {{"logout"}, plain},
        {{"verify"}, plain},
        {{"get", "projects"}, plain},
        {{"get", "incidents"}, plain},
        {{"monitor", "watch", "--once"}, plain},
        {{"export", "velmora", "r1"}, plain},
        {{"export", "wandb", "--entity", "e", "--project", "p"}, plain},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.argv) line += " " + a;
        const ProcessSettings got = settings_for(c.argv);
        EXPECT_EQ(got.scheduling, c.expected.scheduling) << line;
        EXPECT_EQ(got.arena_limit, c.expected.arena_limit) << line;
        EXPECT_EQ(got.mmap_threshold, c.expected.mmap_threshold) << line;
    }
}

}  // namespace
}  // namespace velmora
