/*
 * Checks what an import settles before any run is sent: how far back to look, which runs to
 * sample, which organisation a key belongs to, and which host and key to use. The first three are
 * tested as plain functions, with the current time passed in so that results do not depend on the
 * clock. The last tests work on process-wide state, the environment and the working directory, so
 * they cannot share a process with tests running at the same moment. The direct import setup talks
 * to a fake ClickHouse server, whose record of requests shows at the end that only reads were
 * made.
 */
#include "import_wandb/import_command.hpp"

#include <cstdlib>
#include <filesystem>

#include <date/date.h>
#include <gtest/gtest.h>

#include "common/run_coro.hpp"
#include "import_wandb/fake_clickhouse_process.hpp"

namespace velmora {
namespace {

using namespace std::chrono;

// Builds a moment in UTC from calendar parts, since sys_days counts from the epoch without a time
// zone. Tests therefore give the same result on a machine in any zone.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    return date::sys_days(date::year_month_day(date::year(y), date::month(m), date::day(d))) + hours(hh) +
           minutes(mm) + seconds(ss) + milliseconds(ms);
}

// Casts to milliseconds first, because the clock's own tick differs between platforms.
std::int64_t ms_of(system_clock::time_point t) { return time_point_cast<milliseconds>(t).time_since_epoch().count(); }

// The fixed time is the 31st of a month, so that going back by months meets shorter ones, and it
// has 456 ms, so that a span which lost the time of day or the fraction would show.
TEST(StartedAfter, DatesAndSpans) {
    const auto now = at(2025, 3, 31, 10, 20, 30, 456);
    struct Case {
        const char* text;
        system_clock::time_point expected;
    };
    // A date means its midnight in UTC and ignores the current time; a span keeps the time of day.
    // Units are read in either case. Thirteen months before March 2025 is February 2024, which has
    // 29 days, so the 31st becomes the 29th.
    for (const auto& c : {
             Case{"2025-01-15", at(2025, 1, 15)},
             Case{"90d", now - hours(24 * 90)},
             Case{"90D", now - hours(24 * 90)},
             Case{"2days", now - hours(48)},
             Case{"1W", now - hours(24 * 7)},
             Case{"0d", now},
             // Calendar months keep the day, clamped to a shorter month's end.
             Case{"1mo", at(2025, 2, 28, 10, 20, 30, 456)},
             Case{"13Months", at(2024, 2, 29, 10, 20, 30, 456)},
             Case{"1y", at(2024, 3, 31, 10, 20, 30, 456)},
             Case{"2years", at(2023, 3, 31, 10, 20, 30, 456)},
         }) {
        auto r = parse_import_started_after(c.text, now);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, ms_of(c.expected)) << c.text;
    }
    // The clamp holds for years too: 2023 has no 29 February, so the result is the 28th, still at
    // 01:00.
    auto leap = parse_import_started_after("1y", at(2024, 2, 29, 1));
    EXPECT_EQ(*leap, ms_of(at(2023, 2, 28, 1)));
}

// The messages are compared whole, so a change of wording must be made here as well. They quote
// the unit in lower case, as 'm' for 1M. A text that is no valid date is read as a span:
// 2025-13-01 becomes the number 2025 with the unit -13-01.
TEST(StartedAfter, Failures) {
    const auto now = at(2025, 3, 31);
    struct Case {
        const char* text;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"90", "no unit in duration '90'. Use e.g. 90d, 3months, 1y"},
             {"", "no unit in duration ''. Use e.g. 90d, 3months, 1y"},
             {"D90", "no number in duration 'd90'"},
             {"90 d", "unknown duration unit ' d' in '90 d'. Use d/w/mo/months/y (e.g. 90d, 3months, 1y)"},
             {"1M", "unknown duration unit 'm' in '1M'. Use d/w/mo/months/y (e.g. 90d, 3months, 1y)"},
             {"2025-13-01", "unknown duration unit '-13-01' in '2025-13-01'. Use d/w/mo/months/y (e.g. 90d, 3months, 1y)"},
             {"99999999999999999999d", "invalid number in duration: 99999999999999999999d"},
             {"9999999mo", "invalid month offset: 9999999"},
             {"9999999Y", "invalid year offset: 9999999"},
         }) {
        auto r = parse_import_started_after(c.text, now);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.message);
    }
    // Too far back for the clock: refused rather than wrapped around.
    EXPECT_FALSE(parse_import_started_after("9223372036854775807d", now).ok());
    // This count fits 64 bits, but the span does not: 10^15 weeks are about 6 * 10^20 seconds, and
    // a signed 64-bit number ends near 9.2 * 10^18.
    EXPECT_FALSE(parse_import_started_after("999999999999999w", now).ok());
}

TEST(SampleRunIndices, DoublePrecisionSteps) {
    // Multiples of the step are cut down to whole indices: 0, 3.33 and 6.67 give 0, 3 and 6.
    EXPECT_EQ(sample_run_indices(10.0 / 3, 0, 3), (std::vector<std::size_t>{0, 3, 6}));
    // Whole-number arithmetic, 11 * 30 / 22, would give 15 here. The test holds the function to
    // multiplying by the rounded double step, so a rewrite in integers would pick other runs.
    auto picks = sample_run_indices(30.0 / 22, 0, 22);
    EXPECT_EQ(picks[11], 14u);  // 11 * (30 / 22) is 14.999...
    // A negative position is raised to 0, so both picks are the first run.
    EXPECT_EQ(sample_run_indices(-1.5, 0, 2), (std::vector<std::size_t>{0, 0}));
    // A position beyond the range of size_t becomes its largest value. The limit has to be applied
    // before the conversion, as C++ leaves converting a double that does not fit undefined.
    EXPECT_EQ(sample_run_indices(1e30, 1, 1)[0], std::numeric_limits<std::size_t>::max());
}

TEST(VerifyReply, OrganisationNameIdAndTheOkMember) {
    struct Case {
        const char* body;
        const char* error;  // nullptr: accepted
        const char* name;
    };
    // The first name member present decides: org_name goes before orgName, and an org_name that is
    // a number or null is an error, with no falling back to orgName. Only an ok of true is
    // accepted; false, null and a missing member are all refused. The array has neither a name nor
    // ok, and the missing name is what gets reported.
    for (const auto& c : std::vector<Case>{
             {R"({"ok":true,"org_name":"A","orgName":"B","orgId":"o"})", nullptr, "A"},
             {R"({"ok":true,"orgName":"B","orgId":"o"})", nullptr, "B"},
             {R"({"ok":true,"org_name":7,"orgName":"B","orgId":"o"})", "verify-key response missing org name", ""},
             {R"({"ok":true,"org_name":null,"orgName":"B","orgId":"o"})", "verify-key response missing org name", ""},
             {R"({"ok":true,"orgName":"B"})", "verify-key response missing orgId", ""},
             {R"({"ok":true,"orgName":"B","orgId":5})", "verify-key response missing orgId", ""},
             // A rejected key never leads to an import.
             {R"({"ok":false,"orgName":"B","orgId":"o"})", "API key was rejected by the server", ""},
             {R"({"ok":null,"orgName":"B","orgId":"o"})", "API key was rejected by the server", ""},
             {R"({"orgName":"B","orgId":"o"})", "API key was rejected by the server", ""},
             {R"(["B"])", "verify-key response missing org name", ""},
         }) {
        auto r = decode_import_verify_reply(c.body);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->name, c.name);
            EXPECT_EQ(r->id, "o");
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().display(), c.error) << c.body;
        }
    }
    auto bad = decode_import_verify_reply("not json");
    ASSERT_FALSE(bad.ok());
    // Only the start is compared, as the rest of the message depends on the parser.
    EXPECT_TRUE(bad.error().display().starts_with("Invalid verify-key response: ")) << bad.error().display();
}

// Gives each test an empty home folder, which is also the working directory, and an environment
// without VELMORA settings, so that the settings of whoever runs the tests cannot decide the
// result.
class ImportTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-target-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        // Saves the values before any is changed. Only variables that are set are kept, so
        // teardown can tell an unset one from an empty one.
        for (auto* v : {"HOME", "VELMORA_API_KEY", "VELMORA_HOST", "VELMORA_CONFIG"})
            if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("VELMORA_API_KEY");
        ::unsetenv("VELMORA_HOST");
        ::unsetenv("VELMORA_CONFIG");
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(home_);
    }
    void TearDown() override {
        // Leaves the temporary folder before it is removed, so the process is not left in a
        // directory that is gone.
        std::filesystem::current_path(old_cwd_);
        // Clears all four before putting the saved ones back; a variable that was unset before the
        // test ends unset again.
        for (auto* v : {"HOME", "VELMORA_API_KEY", "VELMORA_HOST", "VELMORA_CONFIG"}) ::unsetenv(v);
        for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        std::filesystem::remove_all(home_);
    }
    std::string home_;
    std::filesystem::path old_cwd_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ImportTargetTest, HostAndKeyPrecedence) {
    // A host without a scheme gets one: http for localhost, https for example.org below.
    auto given = resolve_import_target(std::string("localhost:8787"), std::string("k1"));
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->base_url, "http://localhost:8787");
    EXPECT_EQ(given->api_key, "k1");

    ::setenv("VELMORA_API_KEY", "", 1);  // an empty key still counts as given
    auto env = resolve_import_target(std::string("example.org"), std::nullopt);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->base_url, "https://example.org");
    EXPECT_EQ(env->api_key, "");

    ::unsetenv("VELMORA_API_KEY");
    // With the variable gone and the home folder empty, no source of a key is left, and the
    // message names the host as it was given.
    auto none = resolve_import_target(std::string("example.org"), std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(),
              "No API key found for host 'example.org'. Set VELMORA_API_KEY or run `velmora login`.");
}

// One environment is carried through four calls, each changing a single thing: first a setup that
// works, then another host, then a wrong password, then a missing user. The order matters, because
// each call relies on the variables the earlier ones left in place.
TEST(DirectImportSetup, ProbeAndEnvironmentBeforeAnyWrite) {
    testing::FakeClickHouseProcess fake("u", "the-password", "velmora-staging");
    ::setenv("CLICKHOUSE_URL", fake.url().c_str(), 1);
    ::setenv("CLICKHOUSE_USER", "u", 1);
    ::setenv("CLICKHOUSE_DATABASE", "velmora-staging", 1);
    std::vector<std::string> lines;
    auto say = [&](std::string_view l) { lines.emplace_back(l); };

    ::setenv("CLICKHOUSE_PASSWORD", "the-password", 1);
    auto ok = testing::run_coro(prepare_direct_import("http://localhost:8787", 8, "org", say));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    // For the 8 passed in, the limiter starts with 4 permits free.
    EXPECT_EQ((*ok)->limiter->available(), 4u);
    EXPECT_EQ((*ok)->org_id, "org");
    // Checked now because the later calls add their own lines to the same list.
    EXPECT_EQ(lines, (std::vector<std::string>{"Verifying ClickHouse connectivity...",
                                               "ClickHouse: connected to database `velmora-staging`"}));

    // The server and its password are still right; only the host changes, and it does not go with
    // a database named velmora-staging.
    auto mismatch = testing::run_coro(prepare_direct_import("https://app.velmora.dev", 8, "org", say));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_TRUE(mismatch.error().display().starts_with("Environment mismatch: CF Worker host `app.velmora.dev`"));

    ::setenv("CLICKHOUSE_PASSWORD", "not-the-password", 1);
    auto refused = testing::run_coro(prepare_direct_import("http://localhost:8787", 8, "org", say));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().display().starts_with("ClickHouse connectivity check failed: 403 Forbidden"));
    // The password sent, not-the-password, contains the searched text, so this one search finds
    // either password if it leaks into the message.
    EXPECT_EQ(refused.error().display().find("the-password"), std::string::npos);

    ::unsetenv("CLICKHOUSE_USER");
    // The other three variables are still set, so the message must name CLICKHOUSE_USER alone.
    auto missing = testing::run_coro(prepare_direct_import("http://localhost:8787", 8, "org", say));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().display().starts_with("Missing ClickHouse env vars: CLICKHOUSE_USER. Run with:"));
    for (auto* v : {"CLICKHOUSE_URL", "CLICKHOUSE_PASSWORD", "CLICKHOUSE_DATABASE"}) ::unsetenv(v);
    // Only the probes reached the server: nothing was written.
    for (const auto& r : fake.requests()) EXPECT_EQ(r["method"], "GET");
}

}  // namespace
}  // namespace velmora
