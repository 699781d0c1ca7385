#pragma once
// The one printed record of `monitor watch` (a watch event of a run) and of
// `get incidents` (an incident), with its text line and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "watch/run_health.hpp"

namespace velmora {

enum class WatchEventKind { Snapshot, Started, Finished, Killed, Failed, Crashed, Stalled, Recovered, WarningAdded, Disappeared };

std::string_view to_text(WatchEventKind v);

struct WatchRecord {
    std::string type;                    // "watch_event" or "incident"
    std::string time;                    // RFC 3339, whole seconds, Z
    std::optional<WatchEventKind> event; // none for incidents
    std::string run_id;
    std::optional<std::string> project;
    std::optional<RunStop> stop;
    ReporterLiveness reporter_liveness = ReporterLiveness::Fresh;
    PythonLiveness python_liveness = PythonLiveness::Unknown;
    std::optional<std::uint64_t> last_data_at;
    RunHealth health = RunHealth::Healthy;
    AttentionLevel attention = AttentionLevel::Low;
    std::uint64_t current_step = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t warning_count = 0;
    std::string message;
};

// "2026-12-14T12:39:25Z" for a time in ms since the epoch.
std::string rfc3339_seconds(std::uint64_t unix_ms);

// The wall clock in ms since the epoch (0 before the epoch).
std::uint64_t wall_clock_ms();

WatchRecord build_watch_event(WatchEventKind kind, const AgentRun& run, RunHealth health, std::uint64_t now_ms);
std::string format_watch_line(const WatchRecord& record);
// The record as one compact JSON object: all members in order; `event`
// left out of incidents.
std::string serialize_watch_record(const WatchRecord& record);
// One pretty JSON array of records (two-space indent, "[]" when empty) and
// a newline on standard output, written as it is made: a stop's payload is
// the service's own JSON, and its pretty form grows with the square of its
// depth.
Status write_records_pretty(const std::vector<WatchRecord>& records);

std::vector<WatchRecord> filter_classified_runs(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                                std::uint64_t now_ms, std::uint64_t stalled_after_secs);
std::optional<WatchRecord> classify_incident(const AgentRun& run, std::uint64_t now_ms,
                                             std::uint64_t stalled_after_secs);
// The incident line: run id, project ("-" without one), attention, then the
// same fields as the watch line.
std::string format_incident_line(const WatchRecord& record);

}  // namespace velmora
