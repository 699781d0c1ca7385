// The export's option values: the started-after cut-off, date-times of W&B,
// the .netrc lookup and the run filters.

#include <gtest/gtest.h>

#include <date/date.h>

#include "export_wandb/export_options.hpp"

namespace velmora {
namespace {

using namespace std::chrono;

// Milliseconds from the Unix epoch to hour `h` of `day` in UTC, the unit in which the parsers give
// their results.
std::int64_t ms(date::sys_days day, int h = 0) {
    return duration_cast<milliseconds>((day + hours(h)).time_since_epoch()).count();
}

TEST(StartedAfter, DatesAndSpans) {
    // 2024-03-31 12:00 UTC.
    const auto now = date::sys_days(date::year(2024) / 3 / 31) + hours(12);
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // Days and weeks are fixed spans of 86,400,000 ms each day. Months and years move the calendar
    // date and clamp the day to the month's end: one month back from 31 March 2024 is 29 February.
    // Spans keep the time of day, 12:00, while a plain date means midnight.
    const Case cases[] = {
        {"2024-03-01", ms(date::year(2024) / 3 / 1)},
        {"90d", ms(date::year(2024) / 3 / 31, 12) - 90LL * 86'400'000},
        {"2W", ms(date::year(2024) / 3 / 31, 12) - 14LL * 86'400'000},
        {"1mo", ms(date::year(2024) / 2 / 29, 12)},
        {"3months", ms(date::year(2023) / 12 / 31, 12)},
        {"1y", ms(date::year(2023) / 3 / 31, 12)},
        {"12month", ms(date::year(2023) / 3 / 31, 12)},
    };
    for (const auto& c : cases) {
        auto r = parse_started_after(c.text, now);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(StartedAfter, Errors) {
    const auto now = system_clock::now();
    // Text that is not a valid date is read as digits followed by a unit, so 2024-13-01 becomes
    // the number 2024 with the unit "-13-01". The messages quote the text in lower case, hence the
    // small t. Twenty nines do not fit the number itself, while 9999999999 is read and then
    // refused as a month offset.
    const std::pair<const char*, const char*> cases[] = {
        {"90", "no unit in duration '90'. Use e.g. 90d, 3months, 1y"},
        {"", "no unit in duration ''. Use e.g. 90d, 3months, 1y"},
        {"d90", "no number in duration 'd90'"},
        {"90 d", "unknown duration unit ' d' in '90 d'. Use d/w/mo/months/y"},
        {"90h", "unknown duration unit 'h' in '90h'. Use d/w/mo/months/y"},
        {"2024-13-01", "unknown duration unit '-13-01' in '2024-13-01'. Use d/w/mo/months/y"},
        {"2024-03-01T00:00:00", "unknown duration unit '-03-01t00:00:00' in '2024-03-01t00:00:00'. Use d/w/mo/months/y"},
        {"99999999999999999999d", "invalid number in duration: number too large to fit in target type"},
        {"9999999999mo", "invalid month offset: 9999999999"},
        {"999999999y", "invalid year offset: 999999999"},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_started_after(text, now);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().display(), want);
    }
    // Far too many days: refused, never wrapped round.
    EXPECT_FALSE(parse_started_after("9223372036854775807d", now).ok());
}

TEST(Rfc3339, ZonesFractionsAndZoneLess) {
    const std::int64_t base = ms(date::year(2024) / 1 / 15, 10) + 20 * 60'000 + 30'000;
    EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30Z"), base);
    EXPECT_EQ(parse_rfc3339_ms("2024-01-15t10:20:30.25z"), base + 250);
    // 12:20:30 at two hours ahead of UTC is 10:20:30 UTC, the same instant as the base.
    EXPECT_EQ(parse_rfc3339_ms("2024-01-15 12:20:30+02:00"), base);
    EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30"), std::nullopt);
    // The second argument lets a time without a zone pass as UTC; without it the same text gives
    // no value.
    EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30", true), base);
    for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-15T10:20Z", "2024-01-15T10:20:30.Z", "yesterday",
                            "2024-01-15T10:20:30+0200"})
        EXPECT_EQ(parse_rfc3339_ms(bad, true), std::nullopt) << bad;
}

// Names the runs r0, r1 and so on in list order, so the names left after a filter tell which
// entries it kept.
std::vector<WandbRun> runs_created(std::initializer_list<const char*> created) {
    std::vector<WandbRun> runs;
    int i = 0;
    for (const char* c : created) {
        WandbRun r;
        r.name = "r" + std::to_string(i++);
        r.createdAt = c;
        runs.push_back(r);
    }
    return runs;
}

std::vector<std::string> names(const std::vector<WandbRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.name);
    return out;
}

TEST(RunFilters, CutOffIdAndLimit) {
    const std::int64_t cutoff = *parse_rfc3339_ms("2024-01-15T00:00:00Z");
    auto runs = runs_created({"2024-01-15T00:00:00Z", "2024-01-14T23:59:59.999Z", "2024-01-14T10:00:00",
                              "2024-01-16T10:00:00", "not a time", "2024-01-15T01:00:00+02:00"});
    // r0 equals the cut-off and stays, while r1 is one millisecond too early. r2 has no zone but
    // is still judged by its time and dropped. r4 cannot be read as a time and is kept. r5 is
    // 23:00 UTC on the day before, so it goes.
    retain_runs_started_after(runs, cutoff);
    EXPECT_EQ(names(runs), (std::vector<std::string>{"r0", "r3", "r4"}));

    retain_export_run_by_id(runs, "r3");
    EXPECT_EQ(names(runs), std::vector<std::string>{"r3"});

    auto more = runs_created({"a", "b", "c"});
    // A limit above the length changes nothing, and a limit of 0 empties the list; it does not
    // mean "no limit".
    truncate_export_run_list(more, 5);
    EXPECT_EQ(more.size(), 3u);
    truncate_export_run_list(more, 2);
    EXPECT_EQ(names(more), (std::vector<std::string>{"r0", "r1"}));
    truncate_export_run_list(more, 0);
    EXPECT_TRUE(more.empty());
}

TEST(Netrc, EntryOfTheHost) {
    const char* text = "machine other.example login u password wrong\n"
                       "machine api.wandb.ai\n\tlogin user\n  password K1 machine x password y\n";
    // Words are split at any white space, so an entry may spread over several lines or share a
    // line with the next machine.
    EXPECT_EQ(netrc_password(text, "api.wandb.ai"), "K1");
    EXPECT_EQ(netrc_password(text, "x"), "y");
    EXPECT_EQ(netrc_password(text, "127.0.0.1"), std::nullopt);
    // An entry without a password stops at the next machine.
    EXPECT_EQ(netrc_password("machine h login u machine other password p", "h"), std::nullopt);
    // The word password ends the text here, so there is no value to return.
    EXPECT_EQ(netrc_password("machine h password", "h"), std::nullopt);
}

}  // namespace
}  // namespace velmora
