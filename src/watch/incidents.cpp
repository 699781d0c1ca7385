/*
 * Lists the runs once, keeps those that pass the filter and yield an incident, sorts them and
 * prints text lines or one JSON array. Settings are resolved before the request, and a failure at
 * either step or in printing leaves as an error. The boolean result therefore speaks only of
 * whether there was something to print.
 */
#include "watch/incidents.hpp"

#include <algorithm>

#include "config/cloud_settings.hpp"
#include "watch/convex_runs.hpp"
#include "console/output.hpp"

namespace velmora {

std::vector<WatchRecord> collect_incidents(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                           std::uint64_t now_ms, std::uint64_t stalled_after_secs) {
    std::vector<WatchRecord> out;
    for (const auto& run : runs) {
        if (!run_matches_filter(run, filter)) continue;
        if (auto incident = classify_incident(run, now_ms, stalled_after_secs)) out.push_back(std::move(*incident));
    }
    return out;
}

std::vector<WatchRecord> list_incidents(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                        std::uint64_t stalled_after_secs) {
    auto incidents = collect_incidents(runs, filter, wall_clock_ms(), stalled_after_secs);
    // Both keys descend, so a crashed run (high) precedes a newer warning (medium). Runs equal in
    // both keep the order of the input, hence the stable sort.
    std::stable_sort(incidents.begin(), incidents.end(), [](const WatchRecord& a, const WatchRecord& b) {
        if (a.attention != b.attention) return a.attention > b.attention;
        return a.updated_at > b.updated_at;
    });
    return incidents;
}

Status print_incidents(const std::vector<WatchRecord>& incidents, IncidentsOutput format) {
    // Handled before the empty check so that an empty list still prints as a JSON array, [].
    if (format == IncidentsOutput::Json) return write_records_pretty(incidents);
    if (incidents.empty()) return write_stdout("No incidents found.\n");
    std::string text;
    for (const auto& r : incidents) text += format_incident_line(r) + "\n";
    return write_stdout(text);
}

boost::asio::awaitable<Result<bool>> run_get_incidents(IncidentsOptions o) {
    WatchFilter filter{std::nullopt, o.project, o.status};
    auto settings = resolve_cloud_settings();
    if (!settings) co_return std::move(settings).take_error();
    auto runs = co_await list_runs_once(settings->api_key);
    if (!runs) co_return runs.error();
    auto incidents = list_incidents(*runs, filter, o.stalled_after_secs);
    Status printed = print_incidents(incidents, o.format);
    if (!printed) co_return std::move(printed).take_error();
    co_return !incidents.empty();
}

}  // namespace velmora
