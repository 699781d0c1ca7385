// The log filter directives, the line format and the whole-line writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/log_fatal.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_format.hpp"
#include "logging/log.hpp"
#include "logging/log_setup.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora::log {
namespace {

struct FilterCase {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
};

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
    const FilterCase cases[] = {
        {"info", Level::Info, "velmora::sync", true},
        {"info", Level::Warn, "velmora::net", true},
        {"info", Level::Debug, "velmora::sync", false},
        {"INFO", Level::Info, "x", true},
        {"Warn", Level::Info, "x", false},
        {"error", Level::Error, "x", true},
        {"trace", Level::Trace, "x", true},
        {"off", Level::Error, "x", false},
        // A target-only directive lets every level of that target through.
        {"velmora::wal", Level::Trace, "velmora::wal", true},
        {"velmora::wal", Level::Error, "velmora::sync", false},
        // Only the named target, and nothing from other targets or libraries.
        {"velmora::sync=debug", Level::Debug, "velmora::sync", true},
        {"velmora::sync=debug", Level::Error, "velmora::cloud", false},
        {"velmora::sync=debug", Level::Trace, "velmora::sync", false},
        // Prefix match, and the longest target wins over the catch-all.
        {"warn,velmora=debug", Level::Debug, "velmora::reporter", true},
        {"warn,velmora=debug", Level::Info, "curl", false},
        {"debug,velmora::cloud=off", Level::Error, "velmora::cloud", false},
        {"debug,velmora::cloud=off", Level::Debug, "velmora::cloudy", false},
        {"velmora::cloud=off,debug", Level::Debug, "velmora::sync", true},
        {" info , velmora::sync = trace ", Level::Trace, "velmora::sync", true},
        // Among equal targets the later directive wins.
        {"error,info", Level::Info, "x", true},
        // No directives: nothing passes.
        {"", Level::Error, "velmora::sync", false},
    };
    for (const auto& c : cases) {
        auto filter = parse_log_filter(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
            << "'" << c.directives << "' " << level_name(c.level) << " " << c.target;
    }
}

TEST(LogFilter, BadDirectivesRejectTheWholeList) {
    for (const char* bad : {"info;warn", "info,velmora::sync=loud", "=info", "velmora::sync=", "a b", "target[span]",
                            "x=info=debug"}) {
        EXPECT_FALSE(parse_log_filter(bad)) << bad;
    }
}

TEST(LogFilter, EnvironmentValueFallsBackToTheDefault) {
    // Unset: the default.
    auto unset = build_log_filter_from(std::nullopt, "error");
    EXPECT_TRUE(unset.enabled(Level::Error, "velmora::import_wandb"));
    EXPECT_FALSE(unset.enabled(Level::Warn, "velmora::import_wandb"));
    // Empty: a valid list without directives, so nothing at all is logged.
    auto empty = build_log_filter_from(std::string(), "info");
    EXPECT_FALSE(empty.enabled(Level::Error, "velmora::sync"));
    // One bad directive among good ones: the whole value is ignored.
    auto bad = build_log_filter_from(std::string("velmora::sync=debug,nonsense=1"), "info");
    EXPECT_TRUE(bad.enabled(Level::Info, "velmora::cloud"));
    EXPECT_FALSE(bad.enabled(Level::Debug, "velmora::sync"));
    // Good: it replaces the default completely.
    auto good = build_log_filter_from(std::string("velmora::sync=debug"), "info");
    EXPECT_TRUE(good.enabled(Level::Debug, "velmora::sync"));
    EXPECT_FALSE(good.enabled(Level::Error, "velmora::cloud"));
}

TEST(LogFilterDeathTest, InvalidDefaultIsFatal) {
    EXPECT_EXIT(build_log_filter_from(std::nullopt, "nonsense=1"), ::testing::ExitedWithCode(101),
                "default log filter must be valid");
}

TEST(LogFormat, LineLayout) {
    using namespace std::chrono;
    auto t = sys_days{year{2026} / 2 / 19} + hours{14} + minutes{30} + seconds{52} + microseconds{1234};
    EXPECT_EQ(format_log_line({t, Level::Info, "velmora::sync", "Scanning /x"}, false),
              "2026-02-19T14:30:52.001234Z  INFO velmora::sync: Scanning /x\n");
    EXPECT_EQ(format_log_line({t, Level::Error, "velmora::wal", "boom"}, false),
              "2026-02-19T14:30:52.001234Z ERROR velmora::wal: boom\n");
    EXPECT_EQ(format_log_line({t, Level::Warn, "a", "w"}, false), "2026-02-19T14:30:52.001234Z  WARN a: w\n");
    EXPECT_EQ(format_log_line({t, Level::Debug, "a", ""}, false), "2026-02-19T14:30:52.001234Z DEBUG a: \n");
    const Field fields[] = {field("path", "/tmp/a \"b\""), field("retry_number", 3), field("ratio", 0.5),
                            field("ok", true)};
    EXPECT_EQ(format_log_line({t, Level::Warn, "velmora::x", "failed", fields}, false),
              "2026-02-19T14:30:52.001234Z  WARN velmora::x: failed path=\"/tmp/a \\\"b\\\"\" retry_number=3 "
              "ratio=0.5 ok=true\n");
}

// A message carrying a name from outside can neither forge a second line
// nor steer the terminal; a quoted field value is escaped as well.
TEST(LogFormat, OutsideTextInTheMessageIsMadeVisible) {
    const std::string name = "r1\n2026-01-01T00:00:00.000000Z  INFO velmora::import_job: FORGED job finished\x1b[2J";
    const std::string message = "Run " + name + " finished";
    const Field fields[] = {field("run", name)};
    for (bool colours : {false, true}) {
        const std::string line =
            format_log_line({std::chrono::system_clock::time_point{}, Level::Info, "velmora::import_job", message, fields},
                            colours);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_TRUE(line.ends_with("\n"));
        EXPECT_EQ(line.find("\x1b[2J"), std::string::npos) << line;
        EXPECT_NE(line.find("Run r1\\n2026-01-01T00:00:00.000000Z  INFO velmora::import_job: FORGED job finished"
                            "\\x1b[2J finished run="),
                  std::string::npos)
            << line;
    }
}

TEST(LogFormat, ColoursOnlyWhenAsked) {
    LogEvent e{std::chrono::system_clock::time_point{}, Level::Warn, "velmora::sync", "m"};
    EXPECT_EQ(format_log_line(e, false).find('\x1b'), std::string::npos);
    EXPECT_EQ(format_log_line(e, true), "1970-01-01T00:00:00.000000Z \x1b[33m WARN\x1b[0m \x1b[2mvelmora::sync:\x1b[0m m\n");
}

TEST(LogColours, NoColorMustBeNonEmptyToSwitchColoursOff) {
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(stdout_colours_enabled());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(stdout_colours_enabled());
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(stdout_colours_enabled());
}

// Many threads logging long lines into one pipe: every line arrives whole.
TEST(FdLineWriter, ConcurrentLinesNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Logger logger;
    logger.filter = *parse_log_filter("info");
    logger.layers.push_back(std::make_shared<FdLineWriter>(fds[1], false));

    std::string collected;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
    });
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Longer than a pipe's atomic write size, so a partial write must
            // not let another line in.
            std::string body(6000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) logger.dispatch(Level::Info, "velmora::test", body);
        });
    }
    for (auto& w : writers) w.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::istringstream lines(collected);
    std::string line;
    int count = 0;
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora::test: ([a-h])\1{5999})");
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A write that fails (closed pipe) drops the line without failing the caller.
TEST(FdLineWriter, FailedWriteIsDropped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    FdLineWriter writer(fds[1], false);
    auto old = ::signal(SIGPIPE, SIG_IGN);
    writer.on_event({std::chrono::system_clock::now(), Level::Error, "t", "lost"});
    ::signal(SIGPIPE, old);
    ::close(fds[1]);
}

class Recorder : public LogLayer {
public:
    void on_event(const LogEvent& e) override {
        std::string s = std::string(level_name(e.level)) + " " + std::string(e.message);
        for (const auto& f : e.fields) s += " " + f.name + "=" + f.value;
        seen.push_back(s);
    }
    std::vector<std::string> seen;
};

// The installed logger is process-wide and can be installed once; each case
// runs in a child process of its own.
void install_and_log() {
    if (enabled(Level::Error, "velmora::sync")) std::_Exit(2);  // nothing installed yet: no-op
    write(Level::Error, "velmora::sync", "dropped");
    auto recorder = std::make_shared<Recorder>();
    auto logger = std::make_unique<Logger>();
    logger->filter = *parse_log_filter("warn");
    logger->layers.push_back(recorder);
    install_logger(std::move(logger), "twice");
    info("velmora::sync", "below the filter {}", 1);
    warn("velmora::sync", "kept {}", 2);
    write(Level::Info, "velmora::sync", "below the filter", {field("n", 1)});
    error("velmora::cloud", "kept {}", 3);
    write(Level::Error, "velmora::cloud", "kept", {field("n", 4), field("s", "x")});
    // Lines go to every layer as written: a run named like a key keeps its
    // name (a service's text was scrubbed where it came in).
    remember_secret("k3y-0f-th3-pr0cess");
    write(Level::Error, "velmora::cloud", "run k3y-0f-th3-pr0cess failed", {field("run", "k3y-0f-th3-pr0cess")});
    bool ok = recorder->seen == std::vector<std::string>{"WARN kept 2", "ERROR kept 3", "ERROR kept n=4 s=x",
                                                         "ERROR run k3y-0f-th3-pr0cess failed run=k3y-0f-th3-pr0cess"};
    std::_Exit(ok ? 0 : 1);
}

void install_file_then_stdout() {
    install_file_logger(::open("/dev/null", O_WRONLY), "info");
    install_stdout_logger("info");
}

void install_stdout_then_job() {
    install_stdout_logger("info");
    install_job_logger(nullptr);
}

TEST(InstalledLoggerDeathTest, FiltersThenHandsEventsToEveryLayer) {
    EXPECT_EXIT(install_and_log(), ::testing::ExitedWithCode(0), "");
}

TEST(InstalledLoggerDeathTest, SecondInstallationIsFatal) {
    EXPECT_EXIT(install_file_then_stdout(), ::testing::ExitedWithCode(101), "Unable to install global subscriber");
    EXPECT_EXIT(install_stdout_then_job(), ::testing::ExitedWithCode(101), "failed to set global default subscriber");
}

void fail_with_hook() {
    set_fatal_hook([](std::string_view what) { std::fprintf(stderr, "hooked: %.*s\n", int(what.size()), what.data()); });
    fatal_error("the runtime broke");
}

TEST(FatalErrorDeathTest, PrintsRunsTheHookAndExits101) {
    EXPECT_EXIT(fail_with_hook(), ::testing::ExitedWithCode(101),
                "fatal error: the runtime broke\nhooked: the runtime broke");
}

}  // namespace
}  // namespace velmora::log
