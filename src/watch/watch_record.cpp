/*
 * Builds the records that both commands print and renders them as text lines, compact JSON or an
 * indented JSON array. One helper copies what all records take from a run; the event and incident
 * builders then add type, time and message. A single JSON routine serves both layouts, with an
 * indent of 0 for one line and 2 for the array. A single record is gathered in a string, while the
 * array's output is given write_stdout to spill to.
 */
#include "watch/watch_record.hpp"

#include <array>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "json/json_out.hpp"
#include "console/output.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

namespace {

// Indexed by enum value in to_text, so a new kind needs its text at the matching position.
constexpr std::array<std::string_view, 10> kEvents = {"snapshot", "started", "finished", "killed", "failed",
                                                      "crashed",  "stalled", "recovered", "warning_added",
                                                      "disappeared"};

std::string event_message(WatchEventKind kind, const AgentRun& run, RunHealth health, std::uint64_t now_ms) {
    switch (kind) {
        // A snapshot has no change to tell of, so it explains the current health; the other kinds
        // name what happened.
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
    // Derived here from the health, so the two agree in every record.
    r.attention = attention_for_health(health);
    r.current_step = run.current_step;
    // list_incidents sorts by this value among runs of equal attention.
    r.updated_at = run.updated_or_started();
    r.warning_count = run.warning_count;
    return r;
}

}  // namespace

std::string_view to_text(WatchEventKind v) { return kEvents[static_cast<std::size_t>(v)]; }

std::string rfc3339_seconds(std::uint64_t unix_ms) {
    using namespace std::chrono;
    // Milliseconds are cut off, not rounded: 1999 gives 1970-01-01T00:00:01Z. A time point in
    // whole seconds also keeps %S from printing a fraction.
    sys_seconds t{seconds{static_cast<std::int64_t>(unix_ms / 1000)}};
    return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 reads as 0; casting the negative count would give a time far
    // in the future.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WatchRecord build_watch_event(WatchEventKind kind, const AgentRun& run, RunHealth health, std::uint64_t now_ms) {
    WatchRecord r = record_of(run, health);
    r.type = "watch_event";
    // The time of building the record, read afresh. `now_ms` serves only the ages in the message,
    // so the two can differ slightly.
    r.time = rfc3339_seconds(wall_clock_ms());
    r.event = kind;
    r.message = event_message(kind, run, health, now_ms);
    return r;
}

// Run ids, projects and messages come from the backend: the whole line is
// made visible so that none of them can forge a line or steer the terminal.
std::string format_watch_line(const WatchRecord& r) {
    // The format string has one slot per argument in this order. A record without an event is an
    // incident and says so in that place.
    return visible_text(fmt::format("{} {} {} stop={} reporter={} python={} health={} step={} warnings={} {}", r.time,
                                    r.event ? to_text(*r.event) : std::string_view("incident"), r.run_id,
                                    format_stop_label(r.stop), to_text(r.reporter_liveness),
                                    to_text(r.python_liveness), to_text(r.health), r.current_step, r.warning_count,
                                    r.message));
}

// Puts run id, project and attention first and leaves out the time. A missing project prints as
// "-" so that the fields after it keep their places.
std::string format_incident_line(const WatchRecord& r) {
    return visible_text(fmt::format("{} {} {} stop={} reporter={} python={} health={} step={} warnings={} {}",
                                    r.run_id, r.project ? *r.project : std::string("-"), to_text(r.attention),
                                    format_stop_label(r.stop), to_text(r.reporter_liveness),
                                    to_text(r.python_liveness), to_text(r.health), r.current_step, r.warning_count,
                                    r.message));
}

namespace {

// The members of one JSON object, laid out as the library's writer lays
// out a tree of them.
class ObjectWriter {
public:
    // Construction writes the opening brace, but no destructor writes the closing one: end() must
    // be called once after the last member.
    ObjectWriter(JsonOut& out, int indent, int depth) : out_(out), indent_(indent), depth_(depth) { out_ += '{'; }

    // Writes the separator and the name, then hands back the output. The caller must append
    // exactly one value before the next key() or end(), or the JSON breaks.
    JsonOut& key(std::string_view name) {
        out_.spill_if_full();
        if (!first_) out_ += ',';
        first_ = false;
        newline(depth_ + 1);
        append_json_string(out_.text(), name);
        out_ += indent_ > 0 ? ": " : ":";
        return out_;
    }
    void text(std::string_view name, std::string_view value) { append_json_string(key(name).text(), value); }
    void number(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    void null(std::string_view name) { key(name) += "null"; }
    void end() {
        newline(depth_);
        out_ += '}';
    }

private:
    void newline(int depth) {
        // An indent of 0 means the compact form, which has no line breaks at all.
        if (indent_ == 0) return;
        out_ += '\n';
        out_.pad(static_cast<std::size_t>(indent_ * depth));
    }
    JsonOut& out_;
    int indent_;
    int depth_;
    bool first_ = true;
};

// A compact JSON text laid out at `depth` of a document written with
// `indent`: the compact writer's text has no white space outside its
// strings, so each bracket, comma and colon says where the layout goes.
void append_laid_out(JsonOut& out, std::string_view compact, int indent, int depth) {
    // A reference to the output's own buffer, so text added through `t` and padding added through
    // `out` land in one sequence.
    std::string& t = out.text();
    if (indent == 0) {
        out.append(compact.data(), compact.data() + compact.size());
        return;
    }
    auto newline = [&] {
        t += '\n';
        out.pad(static_cast<std::size_t>(indent * depth));
    };
    bool in_string = false;
    bool escaped = false;
    // Once the output has stopped, the rest of the text is dropped.
    for (std::size_t i = 0; i < compact.size() && !out.stopped(); ++i) {
        const char c = compact[i];
        // Checked at intervals, so that a large payload can be passed on in pieces and the check
        // does not cost time at every character.
        if (i % 4096 == 0) out.spill_if_full();
        if (in_string) {
            t += c;
            // An escape covers one character: after a single backslash a quote belongs to the
            // string, after two it ends the string. Brackets and commas inside strings are copied
            // without layout.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                t += c;
                break;
            case '{':
            case '[':
                t += c;
                // An empty object or array stays on one line. Its closing bracket is consumed
                // here, as reaching the case below would lower a depth that was never raised.
                if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
                    t += compact[++i];
                    break;
                }
                // With indent 2 and depth 3, {"a":[1]} puts "a" at 8 spaces, 1 at 10, the ] back
                // at 8 and the } at 6.
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                // Lowered before the line break, so the bracket lines up with the line that opened
                // it.
                --depth;
                newline();
                t += c;
                break;
            case ',':
                t += c;
                newline();
                break;
            case ':': t += ": "; break;
            default: t += c;
        }
    }
}

// All members in order; `event` left out of incidents.
void write_watch_record(JsonOut& out, const WatchRecord& r, int indent, int depth) {
    ObjectWriter o(out, indent, depth);
    o.text("type", r.type);
    o.text("time", r.time);
    if (r.event) o.text("event", to_text(*r.event));
    o.text("run_id", r.run_id);
    // A missing project, stop or data time is written as null, so these keys are present in every
    // record.
    if (r.project) o.text("project", *r.project);
    else o.null("project");
    if (r.stop) {
        // The payload is the service's own JSON, as the stop keeps it.
        ObjectWriter stop(o.key("stop"), indent, depth + 1);
        stop.text("kind", r.stop->kind);
        stop.number("at", r.stop->at);
        // The payload goes in as JSON, not as a quoted string. In the array, records sit at depth
        // 1: their members are indented 4, those of the stop 6 and those of the payload 8.
        append_laid_out(stop.key("payload"), r.stop->payload, indent, depth + 2);
        stop.end();
    } else {
        o.null("stop");
    }
    o.text("reporter_liveness", to_text(r.reporter_liveness));
    o.text("python_liveness", to_text(r.python_liveness));
    if (r.last_data_at) o.number("last_data_at", *r.last_data_at);
    else o.null("last_data_at");
    o.text("health", to_text(r.health));
    o.text("attention", to_text(r.attention));
    o.number("current_step", r.current_step);
    o.number("updated_at", r.updated_at);
    o.number("warning_count", r.warning_count);
    o.text("message", r.message);
    o.end();
}

}  // namespace

std::string serialize_watch_record(const WatchRecord& record) {
    std::string text;
    // Without an emit function the whole record stays in `text`. No line end is added;
    // emit_watch_events does that.
    JsonOut out(text);
    write_watch_record(out, record, 0, 0);
    return text;
}

Status write_records_pretty(const std::vector<WatchRecord>& records) {
    std::string held;
    // Declared before `out`, which receives its address, so that it is destroyed after it.
    const JsonOut::Emit emit = write_stdout;
    JsonOut out(held, &emit);
    if (records.empty()) {
        out += "[]";
    } else {
        out += '[';
        bool first = true;
        for (const auto& r : records) {
            if (out.stopped()) break;
            if (!first) out += ',';
            first = false;
            // Two spaces match depth 1 at indent 2, where the record's closing brace will stand.
            out += "\n  ";
            write_watch_record(out, r, 2, 1);
            out.spill_if_full();
        }
        out += "\n]";
    }
    out += '\n';
    // Sends what is still held. The status has to be read after this, or a failure in the last
    // piece would go unnoticed.
    out.spill();
    return out.status();
}

std::vector<WatchRecord> filter_classified_runs(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                                std::uint64_t now_ms, std::uint64_t stalled_after_secs) {
    std::vector<WatchRecord> out;
    for (const auto& run : runs) {
        if (!run_matches_filter(run, filter)) continue;
        RunHealth h = classify_run(run, now_ms, stalled_after_secs);
        // Records keep the order of `runs`, so a caller that wants them sorted must sort first.
        out.push_back(build_watch_event(WatchEventKind::Snapshot, run, h, now_ms));
    }
    return out;
}

std::optional<WatchRecord> classify_incident(const AgentRun& run, std::uint64_t now_ms,
                                             std::uint64_t stalled_after_secs) {
    RunHealth h = classify_run(run, now_ms, stalled_after_secs);
    // These are the two healths of low attention, so an incident has medium or high attention.
    if (h == RunHealth::Finished || h == RunHealth::Healthy) return std::nullopt;
    WatchRecord r = record_of(run, h);
    // `event` stays unset for incidents, which is what leaves that key out of their JSON.
    r.type = "incident";
    r.time = rfc3339_seconds(wall_clock_ms());
    r.message = health_reason_text(run, h, now_ms);
    return r;
}

}  // namespace velmora
