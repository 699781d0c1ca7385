/*
 * Turns text from the user and from W&B into plain values: an API key, a cut-off time, a timestamp
 * and a shortened run list. Parsers answer bad input with an empty optional or an Error. The two
 * time parsers meet in retain_runs_started_after, whose cut-off is compared with the creation time
 * read from each run, so both must count milliseconds since the epoch in UTC.
 */
#include "export_wandb/export_options.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include <date/date.h>

#include "basics/text.hpp"
#include "config/config_discovery.hpp"
#include "config/environment.hpp"
#include "export_wandb/url_parts.hpp"

namespace velmora {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Line breaks separate tokens just as blanks do, so one entry may span several lines. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> netrc_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // Trailing whitespace leaves `start` at the end of the text; the test keeps an empty token
        // out.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::int64_t> parse_calendar_date(std::string_view text) {
    std::istringstream in{std::string(text)};
    date::year_month_day ymd{};
    // At -O2 GCC 12 follows the parser's seconds field, which this format
    // never reaches, and reports its local as possibly read unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    in >> date::parse("%Y-%m-%d", ymd);
#pragma GCC diagnostic pop
    // A date with the right shape but no place in the calendar, such as 2024-02-30, is refused
    // here.
    if (in.fail() || !ymd.ok()) return std::nullopt;
    // The date must be the whole text: "2024-03-01x" gives none, and the caller then tries it as a
    // duration.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return date::sys_days(ymd).time_since_epoch().count() * kMsPerDay;
}

// `now` minus whole calendar months, the day clamped to the target month's
// end, the time of day kept; none outside the calendar's range.
std::optional<std::int64_t> minus_months(std::chrono::system_clock::time_point now, std::int64_t months) {
    // 840,000 months are 70,000 years, more than the calendar's year range spans, so this refuses
    // nothing reachable and keeps the arithmetic below small.
    if (months > 12LL * 70000) return std::nullopt;
    const auto now_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
    // Floor rounds towards the past, so the time of day is not negative even before 1970.
    const auto day = date::floor<date::days>(now_ms);
    const auto tod = now_ms - day;
    const date::year_month_day ymd{day};
    // Months counted from January of year 0. March 2024 less 3 months is 24288 + 2 - 3 = 24287,
    // which splits into year 2023 and month 11 + 1, December.
    const std::int64_t total =
        static_cast<std::int64_t>(int(ymd.year())) * 12 + (static_cast<unsigned>(ymd.month()) - 1) - months;
    // Plain division would round a negative total towards zero. A total of -1 must give year -1,
    // so that the month below comes out as -1 + 12 + 1 = 12.
    const std::int64_t y = total >= 0 ? total / 12 : -((-total + 11) / 12);
    const auto m = static_cast<unsigned>(total - y * 12) + 1;
    if (y < int(date::year::min()) || y > int(date::year::max())) return std::nullopt;
    const date::year_month ym{date::year(static_cast<int>(y)), date::month(m)};
    const date::day last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
    // Clamping the day turns 31 March 2024 less one month into 29 February instead of an invalid
    // date.
    const auto new_day = date::sys_days(date::year_month_day(ym.year(), ym.month(), std::min(ymd.day(), last)));
    return (new_day + tod).time_since_epoch().count();
}

// Reads exactly `n` ASCII digits at `at`, with no sign or blank allowed. On false, `out` may be
// unset or hold a partial number, so callers must not use it.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::string> netrc_password(std::string_view netrc, std::string_view host) {
    const auto tokens = netrc_tokens(netrc);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] != "machine" || tokens[i + 1] != host) continue;
        // The search stays inside this entry: the next "machine" ends it, and the outer loop then
        // goes on to look for a later entry of the same host.
        for (std::size_t j = i + 2; j < tokens.size(); ++j) {
            if (tokens[j] == "machine") break;
            if (tokens[j] == "password" && j + 1 < tokens.size()) return std::string(tokens[j + 1]);
        }
    }
    return std::nullopt;
}

Result<std::string> resolve_wandb_api_key(const std::optional<std::string>& api_key, std::string_view base_url) {
    if (api_key) return *api_key;
    // A variable that is set but empty counts as missing, so the lookup moves on to .netrc.
    if (auto env = env_var("WANDB_API_KEY"); env && !env->empty()) return *env;
    // The key of the host the requests go to, never another host's.
    auto url = parse_url_parts(base_url);
    if (url && url->host) {
        if (auto text = read_netrc_file())
            if (auto key = netrc_password(*text, *url->host)) return *key;
    }
    return Error::msg("No W&B API key found. Provide --api-key, set WANDB_API_KEY, or configure ~/.netrc");
}

Result<std::int64_t> parse_started_after(std::string_view text, std::chrono::system_clock::time_point now,
                                         StartedAfterWording wording) {
    const bool import = wording == StartedAfterWording::Import;
    // Dates go first: read as a duration, "2024-03-01" would be the count 2024 with the unit
    // "-03-01".
    if (auto date = parse_calendar_date(text)) return *date;
    const std::string lower = ascii_lowercase(text);
    std::size_t n = 0;
    while (n < lower.size() && lower[n] >= '0' && lower[n] <= '9') ++n;
    // Empty text also ends here, since zero digits equal its zero length; the test below therefore
    // sees only text that starts with a non-digit.
    if (n == lower.size()) return Error::msg("no unit in duration '" + lower + "'. Use e.g. 90d, 3months, 1y");
    if (n == 0) return Error::msg("no number in duration '" + lower + "'");
    std::int64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = lower[i] - '0';
        // Tested before multiplying, because overflow of a signed integer is undefined and could
        // not be detected afterwards.
        if (count > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            return Error::msg("invalid number in duration: " +
                              (import ? std::string(text) : "number too large to fit in target type"));
        count = count * 10 + d;
    }
    // Everything after the digits is the unit, blanks included, so "3 months" is refused while
    // "3months" is read.
    const std::string unit = lower.substr(n);
    const std::int64_t now_ms =
        std::chrono::time_point_cast<std::chrono::milliseconds>(now).time_since_epoch().count();
    // Dividing the available room by the unit avoids forming a product that could itself overflow.
    // An accepted result is no lower than half the type's minimum.
    auto span_back = [&](std::int64_t unit_ms) -> Result<std::int64_t> {
        // Far enough back to leave the clock's range: refused, not wrapped.
        if (count > (now_ms - std::numeric_limits<std::int64_t>::min() / 2) / unit_ms)
            return Error::msg("duration '" + (import ? std::string(text) : lower) + "' reaches too far back");
        return now_ms - count * unit_ms;
    };
    if (unit == "d" || unit == "day" || unit == "days") return span_back(kMsPerDay);
    if (unit == "w" || unit == "week" || unit == "weeks") return span_back(7 * kMsPerDay);
    if (unit == "mo" || unit == "month" || unit == "months") {
        auto r = minus_months(now, count);
        if (!r) return Error::msg("invalid month offset: " + std::to_string(count));
        return *r;
    }
    if (unit == "y" || unit == "year" || unit == "years") {
        // The bound protects count * 12 from overflow; minus_months then applies its own, much
        // tighter limit.
        auto r = count <= std::numeric_limits<std::int64_t>::max() / 12 ? minus_months(now, count * 12) : std::nullopt;
        if (!r) return Error::msg("invalid year offset: " + std::to_string(count));
        return *r;
    }
    if (import)
        return Error::msg("unknown duration unit '" + unit + "' in '" + std::string(text) +
                          "'. Use d/w/mo/months/y (e.g. 90d, 3months, 1y)");
    return Error::msg("unknown duration unit '" + unit + "' in '" + lower + "'. Use d/w/mo/months/y");
}

Result<std::int64_t> parse_started_after(std::string_view text) {
    return parse_started_after(text, std::chrono::system_clock::now());
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s, bool zone_optional) {
    int y, mo, d, h, mi, sec;
    // The length test comes first, which makes the fixed positions up to index 18 valid to read.
    if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    const date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        const std::size_t start = ++pos;
        // The weights run 100, 10, 1, then 0, so ".1239" gives 123 ms: digits past the third are
        // accepted but dropped, not rounded.
        int scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ms += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset_s = 0;
    if (pos == s.size()) {
        if (!zone_optional) return std::nullopt;
    } else if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
        offset_s = 0;
    } else {
        int oh, om;
        // The length is compared first, so the reads at pos + 3 and beyond stay inside the text;
        // nothing may follow the offset.
        if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':' ||
            !digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted below: 12:00+02:00 has 7200 seconds and becomes 10:00 UTC.
        offset_s = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    }
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    return (days * 86400 + h * 3600 + mi * 60 + sec - offset_s) * 1000 + ms;
}

void retain_export_run_by_id(std::vector<WandbRun>& runs, std::string_view id) {
    std::erase_if(runs, [&](const WandbRun& r) { return r.name != id; });
}

void retain_runs_started_after(std::vector<WandbRun>& runs, std::int64_t cutoff_ms) {
    std::erase_if(runs, [&](const WandbRun& r) {
        // A time without a zone is read as UTC; with the strict default it would count as
        // unreadable and its run would be kept whatever its age.
        auto created = parse_rfc3339_ms(r.createdAt, /*zone_optional=*/true);
        return created && *created < cutoff_ms;
    });
}

void truncate_export_run_list(std::vector<WandbRun>& runs, std::uint64_t limit) {
    // Without the size test, resize would pad a short list with empty runs.
    if (runs.size() > limit) runs.resize(static_cast<std::size_t>(limit));
}

}  // namespace velmora
