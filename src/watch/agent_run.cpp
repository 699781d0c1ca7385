#include "watch/agent_run.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/secret_redaction.hpp"
#include "watch/convex_value.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 2> kReporterLiveness = {"fresh", "stale"};
constexpr std::array<std::string_view, 3> kPythonLiveness = {"fresh", "stale", "unknown"};
constexpr std::array<std::string_view, 2> kWarningLevel = {"warning", "error"};

// "`a` or `b`" / "one of `a`, `b`, `c`", as the unknown-variant text lists them.
std::string expected_variants(std::span<const std::string_view> names) {
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

template <class E, std::size_t N>
Result<E> read_variant(const Json& v, const std::array<std::string_view, N>& names) {
    if (!v.is_string()) {
        return Error::msg(fmt::format("invalid type: {}, expected string or map", describe_json_value(v)));
    }
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return Error::msg(
        fmt::format("unknown variant `{}`, expected {}", quoted_outside_text(text), expected_variants(names)));
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return Error::msg(fmt::format("invalid type: {}, expected a string", describe_json_value(v)));
    return v.get<std::string>();
}

// A member reader: called with the member's index in the table and its value.
using MemberFn = std::function<Status(std::size_t, const Json&)>;

struct RecordShape {
    std::string_view type_name;                 // "AgentRun"
    std::span<const std::string_view> keys;     // in table order
    std::span<const bool> required;
};

// Reads an object member by member (unknown keys skipped, each key once),
// or an array by position; then reports the first required member missing.
Status read_record(const Json& value, const RecordShape& shape, const MemberFn& member) {
    std::vector<bool> seen(shape.keys.size(), false);
    if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
            std::size_t i = 0;
            while (i < shape.keys.size() && shape.keys[i] != key) ++i;
            if (i == shape.keys.size()) continue;
            if (seen[i]) return Error::msg(fmt::format("duplicate field `{}`", key));
            seen[i] = true;
            if (!shape.required[i] && v.is_null()) continue;
            Status s = member(i, v);
            if (!s) return s;
        }
    } else if (value.is_array()) {
        if (value.size() != shape.keys.size()) {
            return Error::msg(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                          shape.type_name, shape.keys.size()));
        }
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            seen[i] = true;
            if (!shape.required[i] && value[i].is_null()) continue;
            Status s = member(i, value[i]);
            if (!s) return s;
        }
    } else {
        return Error::msg(fmt::format("invalid type: {}, expected struct {}", describe_json_value(value), shape.type_name));
    }
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.required[i] && !seen[i]) return Error::msg(fmt::format("missing field `{}`", shape.keys[i]));
    }
    return ok_status();
}

// Assigns a read value or passes its error on.
template <class T, class U>
Status assign(Result<U> r, T& out) {
    if (!r) return std::move(r).take_error();
    out = std::move(*r);
    return ok_status();
}

constexpr std::array<std::string_view, 3> kStopKeys = {"kind", "at", "payload"};
constexpr std::array<bool, 3> kStopRequired = {true, true, true};

Result<RunStop> read_run_stop(const Json& value) {
    RunStop stop;
    Status s = read_record(value, {"RunStop", kStopKeys, kStopRequired}, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0: return assign(read_string(v), stop.kind);
            case 1: return assign(read_u64_value(v), stop.at);
            default: stop.payload = v; return ok_status();
        }
    });
    if (!s) return std::move(s).take_error();
    return stop;
}

constexpr std::array<std::string_view, 3> kWarningKeys = {"ts", "message", "level"};
constexpr std::array<bool, 3> kWarningRequired = {true, true, true};

Result<RunWarning> read_run_warning(const Json& value) {
    RunWarning w;
    Status s = read_record(value, {"RunWarning", kWarningKeys, kWarningRequired}, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0: return assign(read_u64_value(v), w.ts);
            case 1: return assign(read_string(v), w.message);
            default: return assign(read_variant<WarningLevel>(v, kWarningLevel), w.level);
        }
    });
    if (!s) return std::move(s).take_error();
    return w;
}

Result<std::map<std::string, std::string>> read_tags(const Json& v) {
    if (!v.is_object()) return Error::msg(fmt::format("invalid type: {}, expected a map", describe_json_value(v)));
    std::map<std::string, std::string> tags;
    for (const auto& [k, t] : v.items()) {
        auto text = read_string(t);
        if (!text) return std::move(text).take_error();
        tags[k] = std::move(*text);
    }
    return tags;
}

Result<std::vector<RunWarning>> read_warnings(const Json& v) {
    if (!v.is_array()) return Error::msg(fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
    // Grown as the elements are read, never sized by their count: a long
    // array of what is no warning fails at its first element.
    std::vector<RunWarning> out;
    for (const auto& e : v) {
        auto w = read_run_warning(e);
        if (!w) return std::move(w).take_error();
        out.push_back(std::move(*w));
    }
    return out;
}

constexpr std::array<std::string_view, 18> kRunKeys = {
    "externalId", "name",      "stop",      "reporterLiveness", "pythonLiveness", "currentStep",
    "startedAt",  "updatedAt", "lastDataAt", "projectId",       "projectName",    "tags",
    "notes",      "userName",  "parentRunId", "forkStep",       "warningCount",   "warnings"};
constexpr std::array<bool, 18> kRunRequired = {true,  true,  false, true,  true,  true,  true,  false, false,
                                               true,  false, false, false, false, false, false, true,  true};

}  // namespace

std::string_view to_text(ReporterLiveness v) { return kReporterLiveness[static_cast<std::size_t>(v)]; }
std::string_view to_text(PythonLiveness v) { return kPythonLiveness[static_cast<std::size_t>(v)]; }
std::string_view to_text(WarningLevel v) { return kWarningLevel[static_cast<std::size_t>(v)]; }

Result<std::uint64_t> read_u64_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return Error::msg(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^64 is the first double past the range.
        if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d)
            return static_cast<std::uint64_t>(d);
        if (std::isfinite(d) && d < 0 && std::floor(d) == d)
            return Error::msg(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
        return Error::msg(fmt::format("invalid type: {}, expected u64", describe_json_value(v)));
    }
    if (auto i = convex_integer(v)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return Error::msg(fmt::format("invalid value: integer `{}`, expected u64", *i));
    }
    return Error::msg(fmt::format("invalid type: {}, expected u64", describe_json_value(v)));
}

std::optional<std::int64_t> json_integer_value(const Json& v) {
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // [-2^63, 2^63): the doubles that convert exactly.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    return convex_integer(v);
}

Result<AgentRun> read_agent_run(const Json& value) {
    AgentRun r;
    Status s = read_record(value, {"AgentRun", kRunKeys, kRunRequired}, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0: return assign(read_string(v), r.external_id);
            case 1: return assign(read_string(v), r.name);
            case 2: return assign(read_run_stop(v), r.stop);
            case 3: return assign(read_variant<ReporterLiveness>(v, kReporterLiveness), r.reporter_liveness);
            case 4: return assign(read_variant<PythonLiveness>(v, kPythonLiveness), r.python_liveness);
            case 5: return assign(read_u64_value(v), r.current_step);
            case 6: return assign(read_u64_value(v), r.started_at);
            case 7: return assign(read_u64_value(v), r.updated_at);
            case 8: return assign(read_u64_value(v), r.last_data_at);
            case 9: return assign(read_string(v), r.project_id);
            case 10: return assign(read_string(v), r.project_name);
            case 11: return assign(read_tags(v), r.tags);
            case 12: return assign(read_string(v), r.notes);
            case 13: return assign(read_string(v), r.user_name);
            case 14: return assign(read_string(v), r.parent_run_id);
            case 15: return assign(read_u64_value(v), r.fork_step);
            case 16: return assign(read_u64_value(v), r.warning_count);
            default: return assign(read_warnings(v), r.warnings);
        }
    });
    if (!s) return std::move(s).take_error();
    return r;
}

Result<std::vector<AgentRun>> read_agent_runs(const Json& value) {
    if (!value.is_array())
        return Error::msg(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
    // Grown as the records are read, never sized by their count: a long
    // array of what is no record fails at its first element.
    std::vector<AgentRun> runs;
    for (const auto& e : value) {
        auto r = read_agent_run(e);
        if (!r) return std::move(r).take_error();
        runs.push_back(std::move(*r));
    }
    return runs;
}

Json run_stop_json(const RunStop& stop) {
    Json out = Json::object();
    out["kind"] = stop.kind;
    out["at"] = stop.at;
    out["payload"] = stop.payload;
    return out;
}

}  // namespace velmora
