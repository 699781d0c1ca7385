/*
 * Works in two layers over W&B documents. The functions ending in `_fields` cut a parsed document
 * down to a small Json object; the readers and builders take members from such objects through
 * `member` and `text`, where a missing document, a missing key and a wrong type all end as the
 * same empty value. A key a reader needs must therefore also be kept by the matching `_fields`
 * function. Metric definitions go another way: they are read from the config nodes in place and
 * handed one by one to a sink, through which they are streamed as JSON text.
 */
#include "import_wandb/metadata.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "export_wandb/export_options.hpp"

#include <chrono>
#include <cmath>

namespace velmora {

namespace {

// Returns a pointer into `doc`, so it is good only while the document lives and is not changed.
// Null stands for no document, no object or no such key.
const Json* member(const OptionalDoc& doc, const char* key) {
    if (!doc || !doc->is_object()) return nullptr;
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
}

// Taking a null pointer lets lookups nest: member(member(metadata, "git"), "commit") is null when
// `git` itself is missing.
const Json* member(const Json* obj, const char* key) {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An empty string counts as absent, so a blank group or note is not recorded as a value.
std::optional<std::string> non_empty_text(const Json* v) {
    auto t = text(v);
    if (t && t->empty()) return std::nullopt;
    return t;
}

// Only three states are carried over; a missing state or any other, such as "running", becomes
// "finished". The returned pointers are to literals, so they outlive the local `state`.
const char* status_of(const OptionalDoc& run_meta) {
    auto state = text(member(run_meta, "state"));
    if (state && (*state == "crashed" || *state == "killed" || *state == "failed")) {
        return *state == "crashed" ? "crashed" : *state == "killed" ? "killed" : "failed";
    }
    return "finished";
}

std::uint64_t wall_clock_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// A double to unsigned by truncation; negatives and NaN give 0.
std::uint64_t truncate_u64(double v) {
    if (!(v > 0)) return 0;
    // This is 2^64, the first double out of range; casting it or anything larger would be
    // undefined.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// The start plus the runtime, both in epoch milliseconds. `at` has no sign:
// a run that ended before 1970 (a clock set far back) finishes at 0, and a
// sum past the largest value stays there, rather than wrap around.
std::uint64_t finish_at_ms(std::int64_t start_ms, std::uint64_t run_ms) {
    if (start_ms >= 0) {
        const std::uint64_t start = std::uint64_t(start_ms);
        return run_ms > UINT64_MAX - start ? UINT64_MAX : start + run_ms;
    }
    // -(start_ms + 1) + 1 is |start_ms|, also for the smallest value.
    const std::uint64_t before = std::uint64_t(-(start_ms + 1)) + 1;
    // A start of -5000 with a runtime of 7000 finishes at 2000; with a runtime of 2000 it would
    // end before the epoch and gives 0.
    return run_ms > before ? run_ms - before : 0;
}

}  // namespace

GitInfo read_git_info(const OptionalDoc& metadata) {
    const Json* git = member(metadata, "git");
    return GitInfo{text(member(git, "commit")), text(member(git, "branch")), text(member(git, "remote"))};
}

HostInfo read_host_info(const OptionalDoc& metadata) {
    HostInfo h;
    h.host = text(member(metadata, "host"));
    h.gpu = text(member(metadata, "gpu"));
    if (const Json* n = member(metadata, "gpu_count")) {
        // Unsigned values are taken as they are and signed ones only when not negative, so -1
        // leaves the count absent, as does a float.
        if (n->is_number_unsigned()) h.gpu_count = n->get<std::uint64_t>();
        else if (n->is_number_integer() && n->get<std::int64_t>() >= 0) h.gpu_count = std::uint64_t(n->get<std::int64_t>());
    }
    h.program = text(member(metadata, "program"));
    h.os = text(member(metadata, "os"));
    return h;
}

std::optional<std::int64_t> parse_started_at(const OptionalDoc& metadata) {
    auto started = text(member(metadata, "startedAt"));
    if (!started) return std::nullopt;
    return parse_rfc3339_ms(*started, /*zone_optional=*/true);
}

Json build_finish_event(const OptionalDoc& run_meta, const OptionalDoc& metadata, const OptionalDoc& summary) {
    return build_finish_event(run_meta, metadata, summary, wall_clock_ms());
}

Json build_finish_event(const OptionalDoc& run_meta, const OptionalDoc& metadata, const OptionalDoc& summary,
                        std::uint64_t now_ms) {
    std::string status = status_of(run_meta);
    auto state = text(member(run_meta, "state"));
    // The state is passed on as W&B wrote it: "running" gives status "finished" and wandb_state
    // "running". With no state both are "finished".
    std::string wandb_state = state ? *state : status;
    std::uint64_t at = now_ms;
    if (auto start = parse_started_at(metadata)) {
        // The runtime's milliseconds are truncated on their own; a negative
        // runtime adds nothing.
        std::uint64_t run_ms = 0;
        const Json* runtime = member(summary, "_runtime");
        // The runtime is scaled from seconds: 12.3456 becomes 12345 ms. Without a number the run
        // is taken to end when it started.
        if (runtime != nullptr && runtime->is_number()) run_ms = truncate_u64(runtime->get<double>() * 1000.0);
        at = finish_at_ms(*start, run_ms);
    }
    return wandb_finish_event(status, wandb_state, at);
}

Json wandb_finish_event(std::string_view status, std::string_view wandb_state, Json at) {
    Json user = Json::object();
    user["source"] = "wandb";
    user["wandb_state"] = wandb_state;
    Json payload = Json::object();
    payload["status"] = status;
    payload["userPayload"] = std::move(user);
    Json event = Json::object();
    event["kind"] = "finish";
    event["at"] = std::move(at);
    event["payload"] = std::move(payload);
    return event;
}

// Group, job type and notes drop empty strings, while the host and git facts keep them.
WandbRunDetails read_group_job_type_notes(const OptionalDoc& run_meta, const OptionalDoc& metadata) {
    WandbRunDetails d;
    d.group = non_empty_text(member(run_meta, "group"));
    d.job_type = non_empty_text(member(run_meta, "job_type"));
    d.notes = non_empty_text(member(run_meta, "notes"));
    d.host = read_host_info(metadata);
    d.git = read_git_info(metadata);
    return d;
}

namespace {

// The library's reading of a number in place: unsigned, signed or a float.
Json number_value(JsonNode n) {
    // Unsigned is asked first so that a value above the signed 64-bit maximum is kept as it is.
    if (n.is_number_unsigned()) return n.as_u64();
    if (n.is_number_integer()) return n.as_i64();
    return n.as_double();
}

// Copies the string members named; the readers take nothing else of them.
void copy_strings(JsonNode from, Json& to, const auto& names) {
    for (const char* name : names)
        if (JsonNode v = from.find(name); v.is_string()) to[name] = v.str();
}

}  // namespace

OptionalDoc run_document_fields(JsonNode root) {
    static constexpr const char* kTextMembers[] = {"run_id", "name", "state", "createdAt", "group", "job_type",
                                                   "notes"};
    if (!root.is_object()) return std::nullopt;
    Json doc = Json::object();
    copy_strings(root, doc, kTextMembers);
    if (JsonNode tags = root.find("tags"); tags.is_array()) {
        Json list = Json::array();
        // A tag that is no string keeps its place as null, because build_env_and_tags treats the
        // first element apart: [3, "a"] becomes [null, "a"].
        for (JsonNode t : tags.elements()) list.push_back(t.is_string() ? Json(t.str()) : Json(nullptr));
        doc["tags"] = std::move(list);
    }
    return doc;
}

OptionalDoc wandb_metadata_fields(JsonNode root) {
    static constexpr const char* kTextMembers[] = {"host", "gpu", "program", "os", "startedAt", "email", "python",
                                                   "cudaVersion"};
    static constexpr const char* kGitMembers[] = {"commit", "branch", "remote"};
    if (!root.is_object()) return std::nullopt;
    Json doc = Json::object();
    copy_strings(root, doc, kTextMembers);
    if (JsonNode n = root.find("gpu_count"); n.is_number_integer()) doc["gpu_count"] = number_value(n);
    if (JsonNode git = root.find("git"); git.is_object()) {
        Json g = Json::object();
        copy_strings(git, g, kGitMembers);
        doc["git"] = std::move(g);
    }
    return doc;
}

// An object without a numeric `_runtime` gives an empty object, not an absent document;
// build_finish_event treats both alike.
OptionalDoc summary_fields(JsonNode root) {
    if (!root.is_object()) return std::nullopt;
    Json doc = Json::object();
    if (JsonNode runtime = root.find("_runtime"); runtime.is_number()) doc["_runtime"] = number_value(runtime);
    return doc;
}

Json build_imported_run_snapshot(const std::string& run_id, std::int64_t step) {
    Json s = Json::object();
    s["run_id"] = run_id;
    s["current_step"] = step;
    // The largest step has no successor: it stays, rather than overflow.
    s["next_implicit_step"] = step == std::numeric_limits<std::int64_t>::max() ? step : step + 1;
    return s;
}

namespace {

// A number of W&B's metric entries as an index or a code: an integer that is
// not negative; none otherwise.
std::optional<std::uint64_t> entry_number(JsonNode v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) return v.as_u64();
    if (v.as_i64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.as_i64());
}

std::optional<std::string> entry_name(JsonNode entry) {
    const JsonNode name = entry.find("1");
    if (!name.is_string()) return std::nullopt;
    return name.str();
}

}  // namespace

// Goes over the entries several times rather than building a table of them: once to gather the
// places asked for as step metrics, once to find those entries, once to pick the entries that
// define something. The last loop makes each definition anew, so only one is held while the sink
// runs.
Status walk_wandb_metric_definitions(JsonNode config, WandbConfigForm form, const WandbMetricDefinitionSink& each) {
    JsonNode wandb = config.find("_wandb");
    if (!wandb) return ok_status();
    // In the wrapped form up to two `value` layers come off: the one around each top-level member
    // and the one inside `_wandb` itself. A plain config loses one at most.
    if (form == WandbConfigForm::Wrapped)
        if (const JsonNode value = wandb.find("value")) wandb = value;
    if (const JsonNode value = wandb.find("value")) wandb = value;
    const JsonNode m = wandb.find("m");
    if (!m.is_array()) return ok_status();
    // A step metric names another entry by its place (from 1). The places
    // asked for are gathered first and their entries found in one walk, so
    // nothing is held for an entry no other names.
    std::vector<std::uint64_t> wanted;
    for (JsonNode el : m.elements())
        if (auto idx = entry_number(el.find("5")); idx && *idx >= 1) wanted.push_back(*idx);
    // The walk below needs the places sorted and without duplicates: a repeated place would never
    // match again and would block those after it.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<JsonNode> targets;
    std::uint64_t count = 0;
    for (JsonNode el : m.elements()) {
        ++count;
        // targets[k] becomes the entry at place wanted[k]. With wanted {2, 5} and three entries,
        // targets holds entry 2 alone; place 5 is past the end and stays unmatched.
        if (targets.size() < wanted.size() && wanted[targets.size()] == count) targets.push_back(el);
    }
    // An entry's definition, none when it gives no step metric or summary.
    struct Definition {
        std::optional<std::string> step_metric;
        const char* summary = nullptr;
    };
    auto definition_of = [&](JsonNode el) -> std::optional<Definition> {
        auto name = entry_name(el);
        // `_step` gets no definition of its own, but another metric may still name it as its step
        // metric.
        if (!name || name->empty() || *name == "_step") return std::nullopt;
        static const char* kSummaries[] = {"min", "max", "mean", "best", "last"};
        Definition d;
        // A place no greater than `count` was reached by the walk above, so lower_bound lands on
        // an index that targets has.
        if (auto idx = entry_number(el.find("5")); idx && *idx >= 1 && *idx <= count) {
            const auto at = std::lower_bound(wanted.begin(), wanted.end(), *idx);
            auto target = entry_name(targets[static_cast<std::size_t>(at - wanted.begin())]);
            if (target && !target->empty()) d.step_metric = std::move(target);
        }
        // The first code from 1 to 5 decides: [9, 2] passes over 9 and gives "max".
        for (JsonNode code : el.find("7").elements()) {
            auto c = entry_number(code);
            if (c && *c >= 1 && *c <= 5) {
                d.summary = kSummaries[*c - 1];
                break;
            }
        }
        if (!d.step_metric && d.summary == nullptr) return std::nullopt;
        return d;
    };
    // The entries that define a metric, then their places sorted by name
    // (and place): a repeated name keeps its first place and its last
    // definition.
    std::vector<JsonNode> defining;
    for (JsonNode el : m.elements())
        if (definition_of(el)) defining.push_back(el);
    if (defining.empty()) return ok_status();
    std::vector<std::uint32_t> by_name;
    for (std::uint32_t i = 0; i < defining.size(); ++i) by_name.push_back(i);
    auto name_of = [&](std::uint32_t i) { return defining[i].find("1"); };
    std::sort(by_name.begin(), by_name.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = name_of(a).compare_text(name_of(b));
        // Ties are broken by place, since std::sort is not stable; without this the ends of a
        // group would not be its first and last places.
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<std::uint64_t> places;  // first place (high half), last place
    for (std::size_t g = 0; g < by_name.size();) {
        std::size_t h = g + 1;
        while (h < by_name.size() && name_of(by_name[g]).compare_text(name_of(by_name[h])) == 0) ++h;
        // Say the defining names are b, a, b. Sorted by name their places are 1, 0, 2, so a makes
        // the pair (1, 1) and b the pair (0, 2). Sorting the pairs puts b in front again, as its
        // first place is lower, and the low half then picks its later definition.
        places.push_back((std::uint64_t{by_name[g]} << 32) | by_name[h - 1]);
        g = h;
    }
    by_name = {};
    std::sort(places.begin(), places.end());
    for (const std::uint64_t p : places) {
        const Definition d = *definition_of(defining[static_cast<std::uint32_t>(p)]);
        const std::string name = name_of(static_cast<std::uint32_t>(p >> 32)).str();
        // The views in `def` point to `name` and `d`, locals of this round, so the sink must not
        // keep them after it returns.
        WandbMetricDefinition def{name, std::nullopt, d.summary};
        if (d.step_metric) def.step_metric = *d.step_metric;
        if (Status s = each(def); !s.ok()) return s;
    }
    return ok_status();
}

// An absent step metric or summary is written as null, never left out, so the layout's fixed texts
// fit in each case.
void append_metric_definition(std::string& out, const WandbMetricDefinition& d, const MetricDefinitionLayout& layout) {
    append_json_string(out, d.name);
    out += layout.open;
    if (d.step_metric) {
        append_json_string(out, *d.step_metric);
    } else {
        out += "null";
    }
    out += layout.between;
    if (d.summary != nullptr) {
        append_json_string(out, d.summary);
    } else {
        out += "null";
    }
    out += layout.close;
}

Result<bool> write_wandb_metric_definitions(JsonNode config, WandbConfigForm form,
                                            const std::function<Status(std::string_view)>& put) {
    // A step metric's name is written again for every metric that names
    // it, so the text is bounded on its own; each definition goes out as
    // it is made, and only one is held at a time.
    std::uint64_t written = 0;
    std::string piece;
    Status walked = walk_wandb_metric_definitions(config, form, [&](const WandbMetricDefinition& d) -> Status {
        // `written` doubles as the mark of the first definition, which opens the object instead of
        // adding a comma.
        piece.assign(written == 0 ? "{" : ",");
        append_metric_definition(piece, d, kCompactDefinition);
        written += piece.size();
        // Checked before the piece goes out, so `put` gets no definition text beyond the bound;
        // the closing brace is not counted.
        if (written > kMaxMetricDefinitionsBytes)
            return Error::msg(fmt::format("the W&B metric definitions are longer than {} bytes",
                                          kMaxMetricDefinitionsBytes));
        return put(piece);
    });
    if (!walked.ok()) return std::move(walked).take_error();
    if (written == 0) return false;
    if (Status s = put("}"); !s.ok()) return std::move(s).take_error();
    return true;
}

// An absent fact gets no key at all rather than a null.
Json git_info_to_json(const GitInfo& git) {
    Json j = Json::object();
    if (git.commit) j["commit"] = *git.commit;
    if (git.branch) j["branch"] = *git.branch;
    if (git.remote) j["remote"] = *git.remote;
    return j;
}

Json host_info_to_json(const HostInfo& host) {
    Json j = Json::object();
    if (host.host) j["hostname"] = *host.host;
    if (host.gpu) j["gpu"] = *host.gpu;
    if (host.gpu_count) j["gpu_count"] = *host.gpu_count;
    if (host.program) j["program"] = *host.program;
    if (host.os) j["os"] = *host.os;
    return j;
}

Json build_env_and_tags(const OptionalDoc& metadata, const OptionalDoc& run_meta) {
    Json j = Json::object();
    if (auto v = text(member(metadata, "email"))) j["username"] = *v;
    if (auto v = text(member(metadata, "python"))) j["python"] = *v;
    if (auto v = text(member(metadata, "os"))) j["os"] = *v;
    if (auto v = text(member(metadata, "cudaVersion"))) j["cuda"] = *v;
    const Json* tags = member(run_meta, "tags");
    if (tags == nullptr || !tags->is_array() || tags->empty()) return j;
    bool first = true;
    for (const Json& t : *tags) {
        if (t.is_string()) {
            const std::string& s = t.get_ref<const std::string&>();
            j["tag:" + s] = s;
            if (first) j["wandb_tag"] = s;
        }
        // Cleared even after an element that is no string, so `wandb_tag` comes from the first
        // element or not at all: [null, "a"] gives `tag:a` alone.
        first = false;
    }
    return j;
}

}  // namespace velmora
