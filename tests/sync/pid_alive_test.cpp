#include "sync/pid_alive.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sync/spawn_reporter_lookalike.hpp"

namespace velmora {
namespace {

using Args = std::vector<std::string>;

TEST(PidAlive, ProcFactsDecide) {
    Args reporter{"/usr/bin/velmora", "reporter", "--run-dir", "/x", "--run-id", "abcd1234"};
    struct Case {
        std::optional<char> state;
        std::optional<Args> cmdline;
        bool alive;
    } cases[] = {
        {'S', reporter, true},
        {'R', Args{"velmora", "reporter", "-d", "/x", "-r", "abcd1234"}, true},
        {'S', Args{"velmora", "reporter", "--run-id=abcd1234"}, true},
        {'S', Args{"velmora", "reporter", "-rabcd1234"}, true},
        {'Z', reporter, false},                                       // zombie
        {'S', Args{"velmora", "reporter", "--run-id", "ffff0000"}, false},  // other run
        {'S', Args{"/usr/bin/vim", "notes.txt"}, false},               // pid reused
        {'S', Args{}, false},                                          // kernel thread
        {std::nullopt, std::nullopt, true},                            // /proc says nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(proc_facts_say_reporter(c.state, c.cmdline, "abcd1234"), c.alive);
}

TEST(PidAlive, SplitCmdline) {
    EXPECT_EQ(split_cmdline(std::string("a\0b c\0\0d\0", 9)), (Args{"a", "b c", "", "d"}));
    EXPECT_TRUE(split_cmdline("").empty());
}

TEST(PidAlive, NonPositivePidsAreNeverAlive) {
    // kill(0, 0) and kill(-1, 0) succeed: they address process groups.
    EXPECT_FALSE(reporter_pid_alive(0, "abcd1234"));
    EXPECT_FALSE(reporter_pid_alive(-1, "abcd1234"));
    EXPECT_FALSE(reporter_pid_alive(INT32_MIN, "abcd1234"));
}

TEST(PidAlive, RealProcesses) {
    // This test binary is alive but is no reporter.
    EXPECT_FALSE(reporter_pid_alive(static_cast<std::int32_t>(::getpid()), "abcd1234"));

    // A zombie: exited and not yet reaped.
    pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info;
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
    EXPECT_FALSE(reporter_pid_alive(zombie, "abcd1234"));
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(reporter_pid_alive(zombie, "abcd1234"));

    // A process whose command line is that of this run's reporter.
    testing::ReporterLookalike reporter("abcd1234");
    EXPECT_TRUE(reporter_pid_alive(reporter.pid(), "abcd1234"));
    EXPECT_FALSE(reporter_pid_alive(reporter.pid(), "ffff0000"));
}

}  // namespace
}  // namespace velmora
