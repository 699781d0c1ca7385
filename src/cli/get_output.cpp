/*
 * Turns the read API's replies into what the command line prints: listings of projects, runs,
 * files, media and assets, metric summaries, and the parts of a metric series as a table or JSON.
 * The list renderers add rows to a `Printed` and call `spill_if_full`, which hands full chunks to
 * the caller's sink and remembers whether that worked. The caller must still write what is left in
 * `out`, and the notices in `err`. Where a list renderer does not find the shape it expects, it
 * prints the whole reply as JSON. A metric series comes in separate parts, joined in the order
 * head, points, tail or count.
 */
#include "cli/get_output.hpp"

#include <utility>

#include <fmt/format.h>

#include "cloud/point_lines.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

namespace {

// The read API's texts as the tables show them: control characters visible,
// so that a name can neither forge a row nor steer the terminal.
std::string str_or(JsonNode object, const char* key, std::string_view fallback) {
    // A missing key and a value of another type both give the fallback. The fallback is made
    // visible too, since it may be a name typed on the command line.
    const JsonNode v = object.find(key);
    if (v.is_string()) return visible_text(v.str());
    return visible_text(fallback);
}

std::string visible_str_field(JsonNode object, std::initializer_list<const char*> keys, std::string_view fallback) {
    // The first key present decides, so a numeric `id` gives the fallback even if `externalId`
    // holds a string.
    return visible_text(first_str_field(object, keys).value_or(std::string(fallback)));
}

// Only an unsigned number counts as a step; a missing key, -1 or the string "7" all give 0.
std::uint64_t step_or_zero(JsonNode object, const char* key) {
    const JsonNode v = object.find(key);
    return v.is_number_unsigned() ? v.as_u64() : 0;
}

// The first key present decides; a value that is not a string counts as absent.
std::optional<std::string> liveness(JsonNode run, const char* snake, const char* camel) {
    return first_str_field(run, {snake, camel});
}

// Pretty JSON with a two-space indent and one trailing newline.
Printed whole(JsonNode reply, const PrintedEmit& emit) {
    // With a sink, the document leaves in chunks and `out` keeps only the newline; without one,
    // `out` holds everything. A failed write stays in `handed`, so `print_printed` does not add
    // the newline to a broken document.
    Printed p{.emit = emit};
    if (emit) {
        p.handed = reply.write_chunks(2, emit);
    } else {
        p.out = reply.dump(2);
    }
    p.out += '\n';
    return p;
}

}  // namespace

// Called after a row is added; true means go on. Without a sink the text simply gathers in `out`.
// With one, a chunk is handed over once it reaches the limit, so it may exceed the limit by the
// last addition.
bool Printed::spill_if_full() {
    // A write has already failed: the new text is dropped and the caller told to stop, so nothing
    // further is sent.
    if (!handed) {
        out.clear();
        return false;
    }
    if (!emit || out.size() < kJsonChunkBytes) return true;
    // `out` is emptied whatever the outcome. After a success, keeping it would print the same rows
    // twice.
    handed = emit(out);
    out.clear();
    return handed.ok();
}

// Accepts a list under `data` or a bare array. Any other shape gives an absent node, which callers
// test with `!list`; an empty array is still a list and leads to their "not found" message.
JsonNode json_data_array(JsonNode reply) {
    const JsonNode data = reply.find("data");
    if (data.is_array()) return data;
    if (reply.is_array()) return reply;
    return {};
}

std::optional<std::string> first_str_field(JsonNode object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const JsonNode v = object.find(key);
        if (!v) continue;
        if (v.is_string()) return v.str();
        // A key that is present but holds no string ends the search; later spellings are not
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Unlike `first_str_field`, this passes over a key of the wrong type: `current_step` "x" with
// `currentStep` 7 gives 7.
std::optional<std::uint64_t> first_int_field(JsonNode object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const JsonNode v = object.find(key);
        if (v.is_number_unsigned()) return v.as_u64();
    }
    return std::nullopt;
}

// The first key holding an array wins, and its elements that are not strings are dropped: ["loss",
// 3, "acc"] gives loss and acc. An empty array gives an empty vector, not an absent result.
std::optional<std::vector<std::string>> first_array_field(JsonNode object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const JsonNode v = object.find(key);
        if (!v.is_array()) continue;
        std::vector<std::string> out;
        for (JsonNode e : v.elements()) {
            if (e.is_string()) out.push_back(e.str());
        }
        return out;
    }
    return std::nullopt;
}

// Gives the one-word state of a run. A recorded stop decides first; without one, the state comes
// from the liveness fields. Some results are the service's own text, so callers must pass them
// through `visible_text`.
std::string describe_run_stop(JsonNode run) {
    const JsonNode stop = run.find("stop");
    const JsonNode kind = stop.find("kind");
    if (kind.is_string()) {
        const std::string k = kind.str();
        const JsonNode payload = stop.find("payload");
        // An exit is "failed" only for a nonzero integer code. A missing code, or one that is not
        // an integer, reads as "finished".
        if (k == "exit") {
            const JsonNode code = payload.find("code");
            if (!code) return "finished";
            if (code.is_number_integer()) {
                // Unsigned values above the signed range do not fit.
                if (code.is_number_unsigned()) {
                    // Code 0 gives "finished" and 1 gives "failed", while 9223372036854775808, one
                    // above the signed maximum, gives "finished".
                    auto u = code.as_u64();
                    return u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) ? "failed" : "finished";
                }
                return code.as_i64() != 0 ? "failed" : "finished";
            }
            return "finished";
        }
        if (k == "finish") {
            const JsonNode status = payload.find("status");
            return status.is_string() ? status.str() : "finished";
        }
        if (k == "exception") return "failed";
        if (k == "lost_process") return "crashed";
        // A kind not listed above is shown under its own name.
        return k;
    }
    // With no recorded stop, the run is "running" only if the reporter is exactly "fresh" and
    // Python is not "stale". The defaults differ: a missing reporter value makes the run stale, a
    // missing Python value does not.
    auto reporter = liveness(run, "reporter_liveness", "reporterLiveness");
    auto python = liveness(run, "python_liveness", "pythonLiveness");
    if (reporter != "fresh" || python == "stale") return "stale";
    return "running";
}

// Builds one summary line. A `last` inside the stats takes precedence over the separate latest
// value, which stands in when it is missing. For `loss` with last 0.5 and min 0.1 the line is `
// loss: last=0.5 min=0.1`. The name is used as given, so the caller must make it visible first.
std::string format_summary_stats(std::string_view name, JsonNode latest, JsonNode stats) {
    std::vector<std::string> parts;
    if (stats) {
        if (const JsonNode last = stats.find("last")) {
            parts.push_back("last=" + last.dump(0));
        } else if (latest) {
            parts.push_back("last=" + latest.dump(0));
        }
        for (const char* key : {"min", "max", "mean", "count"}) {
            if (const JsonNode v = stats.find(key)) parts.push_back(fmt::format("{}={}", key, v.dump(0)));
        }
    } else if (latest) {
        parts.push_back("last=" + latest.dump(0));
    }
    if (parts.empty()) return fmt::format("  {}", name);
    return fmt::format("  {}: {}", name, fmt::join(parts, " "));
}

// `max` counts Unicode scalars, the ellipsis included: twelve plain letters cut to 10 become nine
// and the ellipsis. Zero is handled first because `max - 1` would wrap around.
std::string truncate_display_text(std::string_view text, std::size_t max) {
    if (max == 0) return {};
    if (scalar_count(text) <= max) return std::string(text);
    // Cut on whole escapes: the blanks of the column make up what is left.
    return std::string(visible_prefix_scalars(text, max - 1)) + "\xe2\x80\xa6";
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot appear inside single quotes, so the quoting is closed, the
            // quote added within double quotes, and the quoting reopened: `it's` becomes
            // `'it'"'"'s'`.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

Printed render_projects(JsonNode reply, const PrintedEmit& emit) {
    const JsonNode list = json_data_array(reply);
    if (!list) return whole(reply, emit);
    // An empty list becomes a notice in `err`, so standard output stays empty.
    if (list.empty()) return Printed{{}, "No projects found.\n"};
    Printed p{.emit = emit};
    for (JsonNode item : list.elements()) {
        p.out += str_or(item, "name", "?") + "\n";
        if (!p.spill_if_full()) break;
    }
    return p;
}

Printed render_project(JsonNode reply, std::string_view name, const PrintedEmit& emit) {
    Printed p{.emit = emit};
    // The name asked for stands in if the reply carries none.
    p.out = fmt::format("Project: {}\n", str_or(reply, "name", name));
    const JsonNode id = reply.find("_id");
    if (id.is_string()) p.out += fmt::format("  Id:      {}\n", visible_text(id.str()));
    return p;
}

Printed render_runs(JsonNode reply, const PrintedEmit& emit) {
    const JsonNode data = reply.find("data");
    // Only a list under `data` is taken here; a bare array is printed as JSON.
    if (!data.is_array()) return whole(reply, emit);
    if (data.empty()) return Printed{{}, "No runs found.\n"};
    Printed p{.emit = emit};
    p.out = fmt::format("{} {} {} {}\n", pad_right("ID", 20), pad_right("NAME", 12), pad_right("STATE", 10),
                        pad_right("STEP", 10));
    // The rule is as long as the header: columns of 20, 12, 10 and 10 with three spaces make 55.
    p.out += std::string(55, '-') + "\n";
    for (JsonNode run : data.elements()) {
        // Cut to 18 in a column of 20, and the name to 10 in one of 12, so a gap always remains.
        // State and step are padded but not cut, so a long state pushes the step to the right.
        std::string id = truncate_display_text(visible_str_field(run, {"id", "externalId"}, "?"), 18);
        std::string name = truncate_display_text(str_or(run, "name", "?"), 10);
        std::string step = std::to_string(first_int_field(run, {"current_step", "currentStep"}).value_or(0));
        p.out += fmt::format("{} {} {} {}\n", pad_right(id, 20), pad_right(name, 12),
                             pad_right(visible_text(describe_run_stop(run)), 10), pad_right(step, 10));
        if (!p.spill_if_full()) break;
    }
    const JsonNode has_more = reply.find("has_more");
    // The hint goes to `err`, which keeps it out of a piped listing. A cursor gives the exact
    // option for the next page; without one, a larger limit is suggested.
    if (has_more.is_boolean() && has_more.as_bool()) {
        const JsonNode cursor = reply.find("cursor");
        if (cursor.is_string()) {
            // The service's cursor, in a bounded quote like every echo of it.
            p.err = fmt::format("\nMore results available \xe2\x80\x94 rerun with `--cursor {}`.\n",
                                visible_text(quoted_outside_text(shell_quote(cursor.str()))));
        } else {
            p.err = "\nMore results available \xe2\x80\x94 rerun with a larger `--limit`.\n";
        }
    }
    return p;
}

Printed render_run(JsonNode reply, std::string_view run_id, const PrintedEmit& emit) {
    Printed p{.emit = emit};
    p.out = fmt::format("Run: {}\n", visible_str_field(reply, {"id", "externalId"}, run_id));
    p.out += fmt::format("  Name:    {}\n", str_or(reply, "name", "?"));
    p.out += fmt::format("  State:   {}\n", visible_text(describe_run_stop(reply)));
    p.out += fmt::format("  Step:    {}\n", first_int_field(reply, {"current_step", "currentStep"}).value_or(0));
    // The line is left out when neither key holds an array.
    if (auto names = first_array_field(reply, {"metric_names", "metricNames"})) {
        p.out += fmt::format("  Metrics: {}\n", visible_text(fmt::format("{}", fmt::join(*names, ", "))));
    }
    return p;
}

Printed render_files(JsonNode reply, std::string_view run_id, const PrintedEmit& emit) {
    const JsonNode list = json_data_array(reply);
    if (!list) return whole(reply, emit);
    if (list.empty()) return Printed{{}, fmt::format("No files found for run {}.\n", visible_text(run_id))};
    Printed p{.emit = emit};
    for (JsonNode item : list.elements()) {
        p.out += fmt::format("{} {}\n", str_or(item, "type", "file"), str_or(item, "download_url", "?"));
        if (!p.spill_if_full()) break;
    }
    return p;
}

Printed render_media(JsonNode reply, std::string_view run_id, const PrintedEmit& emit) {
    const JsonNode list = json_data_array(reply);
    if (!list) return whole(reply, emit);
    if (list.empty()) return Printed{{}, fmt::format("No media found for run {}.\n", visible_text(run_id))};
    Printed p{.emit = emit};
    p.out = fmt::format("{} {} {} URL\n", pad_right("STEP", 8), pad_right("TYPE", 8), pad_right("KEY", 20));
    p.out += std::string(80, '-') + "\n";
    for (JsonNode item : list.elements()) {
        p.out += fmt::format("{} {} {} {}\n", pad_right(std::to_string(step_or_zero(item, "step")), 8),
                             pad_right(str_or(item, "media_type", "?"), 8),
                             pad_right(truncate_display_text(str_or(item, "key", "?"), 18), 20),
                             str_or(item, "download_url", "?"));
        if (!p.spill_if_full()) break;
    }
    return p;
}

Printed render_assets(JsonNode reply, const PrintedEmit& emit) {
    if (!reply.is_object()) return whole(reply, emit);
    if (reply.empty()) return Printed{{}, "No assets found.\n"};
    Printed p{.emit = emit};
    // The reply is an object keyed by run ID, each value holding optional `media` and `files`
    // arrays; one that is missing or not an array is skipped.
    for (const auto [run_id, value] : reply.members()) {
        p.out += visible_text(run_id.str()) + "\n";
        if (!p.spill_if_full()) break;
        const JsonNode media = value.find("media");
        if (media.is_array()) {
            for (JsonNode item : media.elements()) {
                p.out += fmt::format("  media step={} key={} type={} {}\n", step_or_zero(item, "step"),
                                     str_or(item, "key", "?"), str_or(item, "media_type", "?"),
                                     str_or(item, "download_url", "?"));
                // This leaves only the inner loop. The failure stays in `handed`, so the next
                // `spill_if_full` drops its text and returns false as well, which ends the outer
                // loop in turn.
                if (!p.spill_if_full()) break;
            }
        }
        const JsonNode files = value.find("files");
        if (files.is_array()) {
            for (JsonNode item : files.elements()) {
                p.out += fmt::format("  file type={} {}\n", str_or(item, "type", "?"),
                                     str_or(item, "download_url", "?"));
                if (!p.spill_if_full()) break;
            }
        }
    }
    return p;
}

Printed render_metric_summary(JsonNode entry, std::string_view run_id, const PrintedEmit& emit) {
    // Each member under its first key present, whatever that key holds.
    auto first_present = [&](std::initializer_list<const char*> keys) -> JsonNode {
        for (const char* key : keys) {
            if (const JsonNode v = entry.find(key)) return v;
        }
        return {};
    };
    const JsonNode names = first_present({"metric_names", "metricNames"});
    const JsonNode latest = first_present({"latest_metrics", "latestMetrics"});
    const JsonNode stats = first_present({"summary", "summary_stats", "summaryStats"});
    // The names array decides which metrics are listed and in what order. A metric found only in
    // the latest values or the stats is not shown.
    if (!names.is_array()) return whole(entry, emit);
    if (names.empty()) return Printed{{}, fmt::format("No metrics found for run {}.\n", visible_text(run_id))};
    Printed p{.emit = emit};
    for (JsonNode n : names.elements()) {
        if (!n.is_string()) continue;
        const std::string name = n.str();
        const JsonNode latest_value = latest.find(name);
        JsonNode stat = stats.find(name);
        // Stats that are not an object are treated as absent, so the line falls back to the latest
        // value.
        if (!stat.is_object()) stat = {};
        p.out += format_summary_stats(visible_text(name), latest_value, stat) + "\n";
        if (!p.spill_if_full()) break;
    }
    return p;
}

std::string metric_series_head(std::string_view name, std::string_view resolution) {
    std::string out = fmt::format("Metric: {} (resolution: {})\n", visible_text(name), visible_text(resolution));
    out += fmt::format("{:<10} {:<15} WALL_TIME\n", "STEP", "VALUE");
    out.append(45, '-') += '\n';
    return out;
}

std::string metric_point_line(const MetricPoint& point) {
    const JsonNode value = point.find("value");
    // A value that is not a number is shown as 0, a missing step as 0, and a missing wall time as
    // blank.
    const double v = value.is_number() ? value.as_double() : 0.0;
    // Six decimals would show a learning rate of 3e-7 as 0.000000: as many
    // more as the value needs, as its point line has.
    char value_text[kFixedTextMax];
    const std::string_view shown(value_text, write_scalar_value(value_text, v));
    const JsonNode step = point.find("step");
    const JsonNode wall_time = point.find("wall_time");
    return fmt::format("{:<10} {:<15} {}\n", step.is_number_unsigned() ? step.as_u64() : 0, shown,
                       wall_time.is_string() ? visible_text(wall_time.str()) : std::string());
}

std::string metric_series_count(std::size_t count) { return fmt::format("\n{} datapoints\n", count); }

// Leaves the `datapoints` array open. `metric_point_json` adds the elements and
// `metric_series_json_tail` closes it, so the text is valid JSON only with all the parts in that
// order.
std::string metric_series_json_head(std::string_view name, std::string_view resolution) {
    std::string out = "{\n  \"metric\": ";
    append_json_string(out, name);
    out += ",\n  \"resolution\": ";
    append_json_string(out, resolution);
    out += ",\n  \"datapoints\": [";
    return out;
}

Status metric_point_json(const MetricPoint& point, std::size_t index, const PrintedEmit& emit) {
    // The comma comes before a point, not after it, so the last point needs no special case. The
    // index must therefore keep counting across pages and start at 0 only once.
    std::string out = index > 0 ? ",\n    {" : "\n    {";
    bool empty = true;
    for (std::size_t i = 0; i < MetricPoint::kNames.size(); ++i) {
        // Absent members are skipped. The comma depends on whether a member has been written, not
        // on `i`, so a point lacking its first member still starts correctly.
        if (!point.members[i]) continue;
        out += empty ? "\n      " : ",\n      ";
        empty = false;
        append_json_string(out, MetricPoint::kNames[i]);
        out += ": ";
        // A value is the service's JSON, as deep as it sends it: handed on
        // in pieces.
        if (Status s = emit(std::exchange(out, std::string())); !s) return s;
        // Indent 2 at depth 3 matches the six spaces before the member's name, so nested values
        // line up under it.
        if (Status s = write_json_nested(point.members[i], 2, 3, emit); !s) return s;
    }
    out += empty ? "}" : "\n    }";
    return emit(out);
}

// With no points the bracket closes on the head's own line, giving `"datapoints": []`; otherwise
// it goes on a new line. The document ends without a newline, which the caller adds for standard
// output.
std::string metric_series_json_tail(std::size_t count) { return count > 0 ? "\n  ]\n}" : "]\n}"; }

}  // namespace velmora
