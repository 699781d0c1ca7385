#include "watch/watch_record.hpp"

#include <array>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "common/output.hpp"
#include "common/visible_text.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 10> kEvents = {"snapshot", "started", "finished", "killed", "failed",
                                                      "crashed",  "stalled", "recovered", "warning_added",
                                                      "disappeared"};

std::string event_message(WatchEventKind kind, const AgentRun& run, RunHealth health, std::uint64_t now_ms) {
    switch (kind) {
        case WatchEventKind::Snapshot: return "current state: " + health_reason_text(run, health, now_ms);
        case WatchEventKind::Started: return "run started";
        case WatchEventKind::Finished: return "run finished";
        case WatchEventKind::Killed: return "run killed";
        case WatchEventKind::Failed: return "run failed";
        case WatchEventKind::Crashed: return "run crashed";
        case WatchEventKind::Stalled: return "run moved to stalled";
        case WatchEventKind::Recovered: return "run recovered";
        case WatchEventKind::WarningAdded: {
            const RunWarning* w = newest_warning(run);
            return w == nullptr ? "warning added" : "warning added: " + w->message;
        }
        case WatchEventKind::Disappeared: return "run disappeared from subscription";
    }
    return {};
}

// The members every record takes from its run.
WatchRecord record_of(const AgentRun& run, RunHealth health) {
    WatchRecord r;
    r.run_id = run.external_id;
    r.project = run.project_name;
    r.stop = run.stop;
    r.reporter_liveness = run.reporter_liveness;
    r.python_liveness = run.python_liveness;
    r.last_data_at = run.last_data_at;
    r.health = health;
    r.attention = attention_for_health(health);
    r.current_step = run.current_step;
    r.updated_at = run.updated_or_started();
    r.warning_count = run.warning_count;
    return r;
}

}  // namespace

std::string_view to_text(WatchEventKind v) { return kEvents[static_cast<std::size_t>(v)]; }

std::string rfc3339_seconds(std::uint64_t unix_ms) {
    using namespace std::chrono;
    sys_seconds t{seconds{static_cast<std::int64_t>(unix_ms / 1000)}};
    return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WatchRecord build_watch_event(WatchEventKind kind, const AgentRun& run, RunHealth health, std::uint64_t now_ms) {
    WatchRecord r = record_of(run, health);
    r.type = "watch_event";
    r.time = rfc3339_seconds(wall_clock_ms());
    r.event = kind;
    r.message = event_message(kind, run, health, now_ms);
    return r;
}

// Run ids, projects and messages come from the backend: the whole line is
// made visible so that none of them can forge a line or steer the terminal.
std::string format_watch_line(const WatchRecord& r) {
    return visible_text(fmt::format("{} {} {} stop={} reporter={} python={} health={} step={} warnings={} {}", r.time,
                                    r.event ? to_text(*r.event) : std::string_view("incident"), r.run_id,
                                    format_stop_label(r.stop), to_text(r.reporter_liveness),
                                    to_text(r.python_liveness), to_text(r.health), r.current_step, r.warning_count,
                                    r.message));
}

std::string format_incident_line(const WatchRecord& r) {
    return visible_text(fmt::format("{} {} {} stop={} reporter={} python={} health={} step={} warnings={} {}",
                                    r.run_id, r.project ? *r.project : std::string("-"), to_text(r.attention),
                                    format_stop_label(r.stop), to_text(r.reporter_liveness),
                                    to_text(r.python_liveness), to_text(r.health), r.current_step, r.warning_count,
                                    r.message));
}

Json watch_record_json(const WatchRecord& r) {
    Json o = Json::object();
    o["type"] = r.type;
    o["time"] = r.time;
    if (r.event) o["event"] = std::string(to_text(*r.event));
    o["run_id"] = r.run_id;
    o["project"] = r.project ? Json(*r.project) : Json(nullptr);
    o["stop"] = r.stop ? run_stop_json(*r.stop) : Json(nullptr);
    o["reporter_liveness"] = std::string(to_text(r.reporter_liveness));
    o["python_liveness"] = std::string(to_text(r.python_liveness));
    o["last_data_at"] = r.last_data_at ? Json(*r.last_data_at) : Json(nullptr);
    o["health"] = std::string(to_text(r.health));
    o["attention"] = std::string(to_text(r.attention));
    o["current_step"] = r.current_step;
    o["updated_at"] = r.updated_at;
    o["warning_count"] = r.warning_count;
    o["message"] = r.message;
    return o;
}

std::string serialize_watch_record(const WatchRecord& record) { return json_compact(watch_record_json(record)); }

Status write_records_pretty(const std::vector<WatchRecord>& records) {
    Json array = Json::array();
    for (const auto& r : records) array.push_back(watch_record_json(r));
    if (Status s = write_json_chunks(array, 2, write_stdout); !s) return s;
    return write_stdout("\n");
}

std::vector<WatchRecord> filter_classified_runs(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                                std::uint64_t now_ms, std::uint64_t stalled_after_secs) {
    std::vector<WatchRecord> out;
    for (const auto& run : runs) {
        if (!run_matches_filter(run, filter)) continue;
        RunHealth h = classify_run(run, now_ms, stalled_after_secs);
        out.push_back(build_watch_event(WatchEventKind::Snapshot, run, h, now_ms));
    }
    return out;
}

std::optional<WatchRecord> classify_incident(const AgentRun& run, std::uint64_t now_ms,
                                             std::uint64_t stalled_after_secs) {
    RunHealth h = classify_run(run, now_ms, stalled_after_secs);
    if (h == RunHealth::Finished || h == RunHealth::Healthy) return std::nullopt;
    WatchRecord r = record_of(run, h);
    r.type = "incident";
    r.time = rfc3339_seconds(wall_clock_ms());
    r.message = health_reason_text(run, h, now_ms);
    return r;
}

}  // namespace velmora
