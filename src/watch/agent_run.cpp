/*
 * Turns the wire value of a query result into run records, checking types as it goes and returning
 * an error text for the first mismatch. One table-driven reader walks an object, or an array by
 * position, and calls back with the index of each member. A record type supplies a key table, a
 * parallel table of required flags and a switch over the same indices, so the three must change
 * together. The first failure is passed up unchanged through the nested readers, so one bad
 * warning fails its run and the whole list with it. A stop's payload is not read into members: it
 * is rendered to compact text, and two values are picked out of it.
 */
#include "watch/agent_run.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"
#include "watch/convex_value.hpp"

namespace velmora {

namespace {

// The names stand in the order of the enumerators, because to_text indexes the table with the
// enumerator and read_variant casts the index back. "stale" at index 1 is ReporterLiveness::Stale;
// a name put in the wrong place would silently swap meanings in both directions.
constexpr std::array<std::string_view, 2> kReporterLiveness = {"fresh", "stale"};
constexpr std::array<std::string_view, 3> kPythonLiveness = {"fresh", "stale", "unknown"};
constexpr std::array<std::string_view, 2> kWarningLevel = {"warning", "error"};

// "`a` or `b`" / "one of `a`, `b`, `c`", as the unknown-variant text lists them.
std::string expected_variants(std::span<const std::string_view> names) {
    // Two names take the short form, as for kReporterLiveness: `fresh` or `stale`. The three of
    // kPythonLiveness become: one of `fresh`, `stale`, `unknown`.
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Names a plain number as a float, the same way the readers below take it, so the error shows the
// value as it was read.
std::string describe(JsonNode v) { return describe_wire_value(v, JsonNumbers::AsConvexFloat); }

// The enumerators of E must count up from 0 in the order of the table, since the matching index is
// cast straight to E. The comparison is exact, so "Fresh" is an unknown variant.
template <class E, std::size_t N>
Result<E> read_variant(JsonNode v, const std::array<std::string_view, N>& names) {
    if (!v.is_string()) {
        return Error::msg(fmt::format("invalid type: {}, expected string or map", describe(v)));
    }
    const std::string text = v.str();
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    // The text comes from the wire, so it passes through quoted_outside_text before it enters the
    // message; the expected names are constants and go in as they are.
    return Error::msg(
        fmt::format("unknown variant `{}`, expected {}", quoted_outside_text(text), expected_variants(names)));
}

Result<std::string> read_string(JsonNode v) {
    if (!v.is_string()) return Error::msg(fmt::format("invalid type: {}, expected a string", describe(v)));
    return v.str();
}

// A member reader: called with the member's index in the table and its value.
using MemberFn = std::function<Status(std::size_t, JsonNode)>;

// Holds views only, so the tables must outlive the read; the constexpr arrays in this namespace
// do. Both spans must be equally long, because required is indexed by positions found in keys.
struct RecordShape {
    std::string_view type_name;                 // "AgentRun"
    std::span<const std::string_view> keys;     // in table order
    std::span<const bool> required;
};

// Reads an object member by member (unknown keys skipped; a repeated name
// once, at its first place with its last value), or an array by position;
// then reports the first required member missing.
Status read_record(JsonNode value, const RecordShape& shape, const MemberFn& member) {
    std::vector<bool> seen(shape.keys.size(), false);
    if (value.is_object()) {
        for (const auto [name, v] : value.members()) {
            const std::string key = name.str();
            std::size_t i = 0;
            while (i < shape.keys.size() && shape.keys[i] != key) ++i;
            // A member the table does not list is passed over, so a backend that sends more fields
            // does not fail the read.
            if (i == shape.keys.size()) continue;
            seen[i] = true;
            // A null for an optional member leaves its field unset, as if it were absent. A
            // required member is handed on even when null, and its reader decides: null is an
            // error for "name" but a valid stop payload.
            if (!shape.required[i] && v.is_null()) continue;
            Status s = member(i, v);
            if (!s) return s;
        }
    } else if (value.is_array()) {
        // Counted in a pass of its own before any element is read, so a wrong length is reported
        // rather than an error in an early element. An AgentRun array needs all 18 places, with
        // null in those of unset optional members.
        std::size_t length = 0;
        for (JsonNode e : value.elements()) {
            (void)e;
            ++length;
        }
        if (length != shape.keys.size()) {
            return Error::msg(fmt::format("invalid length {}, expected struct {} with {} elements", length,
                                          shape.type_name, shape.keys.size()));
        }
        std::size_t i = 0;
        for (JsonNode e : value.elements()) {
            seen[i] = true;
            if (shape.required[i] || !e.is_null()) {
                Status s = member(i, e);
                if (!s) return s;
            }
            ++i;
        }
    } else {
        return Error::msg(fmt::format("invalid type: {}, expected struct {}", describe(value), shape.type_name));
    }
    // Goes in table order, not the order of the input: an empty object read as an AgentRun reports
    // `externalId`. An array that got this far has every place marked.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.required[i] && !seen[i]) return Error::msg(fmt::format("missing field `{}`", shape.keys[i]));
    }
    return ok_status();
}

// Assigns a read value or passes its error on.
template <class T, class U>
Status assign(Result<U> r, T& out) {
    if (!r) return std::move(r).take_error();
    // T and U may differ: a string assigned to an optional string field makes it present. On an
    // error the target keeps its earlier value.
    out = std::move(*r);
    return ok_status();
}

constexpr std::array<std::string_view, 3> kStopKeys = {"kind", "at", "payload"};
constexpr std::array<bool, 3> kStopRequired = {true, true, true};

Result<RunStop> read_run_stop(JsonNode value) {
    std::string kind;
    std::uint64_t at = 0;
    // Only a node into the value being read, so it is turned into text before this function
    // returns.
    JsonNode payload;
    Status s = read_record(value, {"RunStop", kStopKeys, kStopRequired}, [&](std::size_t i, JsonNode v) -> Status {
        switch (i) {
            case 0: return assign(read_string(v), kind);
            case 1: return assign(read_u64_value(v), at);
            default: payload = v; return ok_status();
        }
    });
    if (!s) return std::move(s).take_error();
    return run_stop_of(std::move(kind), at, payload);
}

constexpr std::array<std::string_view, 3> kWarningKeys = {"ts", "message", "level"};
constexpr std::array<bool, 3> kWarningRequired = {true, true, true};

Result<RunWarning> read_run_warning(JsonNode value) {
    RunWarning w;
    Status s = read_record(value, {"RunWarning", kWarningKeys, kWarningRequired}, [&](std::size_t i, JsonNode v) -> Status {
        switch (i) {
            case 0: return assign(read_u64_value(v), w.ts);
            case 1: return assign(read_string(v), w.message);
            default: return assign(read_variant<WarningLevel>(v, kWarningLevel), w.level);
        }
    });
    if (!s) return std::move(s).take_error();
    return w;
}

// The map sorts the tags by name, so their order on the wire is not kept. One value that is not a
// string fails the whole map, and so the run.
Result<std::map<std::string, std::string>> read_tags(JsonNode v) {
    if (!v.is_object()) return Error::msg(fmt::format("invalid type: {}, expected a map", describe(v)));
    std::map<std::string, std::string> tags;
    for (const auto [k, t] : v.members()) {
        auto text = read_string(t);
        if (!text) return std::move(text).take_error();
        tags[k.str()] = std::move(*text);
    }
    return tags;
}

Result<std::vector<RunWarning>> read_warnings(JsonNode v) {
    if (!v.is_array()) return Error::msg(fmt::format("invalid type: {}, expected a sequence", describe(v)));
    // Grown as the elements are read, never sized by their count: a long
    // array of what is no warning fails at its first element.
    std::vector<RunWarning> out;
    // An empty array gives an empty list. The length is not compared with the run's warning count,
    // which is a member of its own.
    for (JsonNode e : v.elements()) {
        auto w = read_run_warning(e);
        if (!w) return std::move(w).take_error();
        out.push_back(std::move(*w));
    }
    return out;
}

// The position of a key here is the case number in read_agent_run: "currentStep" at index 5 is
// read by case 5.
constexpr std::array<std::string_view, 18> kRunKeys = {
    "externalId", "name",      "stop",      "reporterLiveness", "pythonLiveness", "currentStep",
    "startedAt",  "updatedAt", "lastDataAt", "projectId",       "projectName",    "tags",
    "notes",      "userName",  "parentRunId", "forkStep",       "warningCount",   "warnings"};
// False stands exactly where the field of AgentRun is a std::optional. Marking another member
// false would let it be missing and keep its default without an error.
constexpr std::array<bool, 18> kRunRequired = {true,  true,  false, true,  true,  true,  true,  false, false,
                                               true,  false, false, false, false, false, false, true,  true};

}  // namespace

// The cast is not range-checked, so the value must be one of the enumerators. The returned view
// points at a constant and stays valid.
std::string_view to_text(ReporterLiveness v) { return kReporterLiveness[static_cast<std::size_t>(v)]; }
std::string_view to_text(PythonLiveness v) { return kPythonLiveness[static_cast<std::size_t>(v)]; }
std::string_view to_text(WarningLevel v) { return kWarningLevel[static_cast<std::size_t>(v)]; }

namespace {

// What a plain number is read as: the library's reading of its text, or
// the float a Convex value makes of that.
Json number_as(JsonNode v, JsonNumbers numbers) {
    // A double cannot hold every integer above 2^53, so large plain numbers may come out rounded
    // in this mode.
    if (numbers == JsonNumbers::AsConvexFloat) return Json(v.as_double());
    // Unsigned is asked first, so a value past the signed range is not forced through as_i64.
    if (v.is_number_unsigned()) return Json(v.as_u64());
    if (v.is_number_integer()) return Json(v.as_i64());
    return Json(v.as_double());
}

// Calls itself for each nested value, so the stack grows with the depth of the nesting. An input
// of { "a" : [ true, null ] } comes out as {"a":[true,null]}.
void append_value_text(std::string& out, JsonNode v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_boolean()) {
        out += v.as_bool() ? "true" : "false";
    } else if (v.is_number()) {
        out += format_json_float(v.as_double());
    } else if (v.is_string()) {
        append_json_string(out, v.str());
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (JsonNode e : v.elements()) {
            if (!first) out += ',';
            first = false;
            append_value_text(out, e);
        }
        out += ']';
    } else {
        out += '{';
        bool first = true;
        for (const auto [name, value] : v.members()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, name.str());
            out += ':';
            append_value_text(out, value);
        }
        out += '}';
    }
}

}  // namespace

// Arrays and objects are named by kind alone, so their contents do not swell an error message.
// Pass the same number mode the value was read with, or the text will name another type than the
// reader saw.
std::string describe_wire_value(JsonNode v, JsonNumbers numbers) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return describe_json_value(Json(v.as_bool()));
    if (v.is_number()) return describe_json_value(number_as(v, numbers));
    if (v.is_string()) return describe_json_value(Json(v.str()));
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return "value";
}

std::string convex_value_text(JsonNode value) {
    std::string out;
    append_value_text(out, value);
    return out;
}

RunStop run_stop_of(std::string kind, std::uint64_t at, JsonNode payload) {
    RunStop stop;
    stop.kind = std::move(kind);
    stop.at = at;
    stop.payload = convex_value_text(payload);
    // Neither pick can fail the stop: a `code` of 1.5 or a `status` that is a number just leaves
    // its field unset, while the payload text still holds it. A `code` of 137 gives the exit code
    // 137.
    if (JsonNode code = payload.find("code")) stop.exit_code = json_integer_value(code);
    if (JsonNode status = payload.find("status"); status.is_string()) stop.finish_status = status.str();
    return stop;
}

Result<std::uint64_t> read_u64_value(JsonNode v, JsonNumbers numbers) {
    if (v.is_number()) {
        const Json n = number_as(v, numbers);
        // The two integer branches are reached only in AsWritten mode, since the other mode makes
        // every plain number a double.
        if (n.is_number_unsigned()) return n.get<std::uint64_t>();
        if (n.is_number_integer()) {
            std::int64_t i = n.get<std::int64_t>();
            if (i >= 0) return static_cast<std::uint64_t>(i);  // "-0"
            return Error::msg(fmt::format("invalid value: {}, expected u64", describe_json_value(n)));
        }
        // The range must be checked before the cast, because converting a double outside the
        // target's range is undefined behaviour. 12.0 gives 12 and -0.0 gives 0.
        double d = n.get<double>();
        // 2^64 is the first double past the range.
        if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d)
            return static_cast<std::uint64_t>(d);
        // Whole negative numbers such as -3.0 are an invalid value; a fraction such as 12.5, or a
        // whole number of 2^64 or more, falls through to an invalid type.
        if (std::isfinite(d) && d < 0 && std::floor(d) == d)
            return Error::msg(fmt::format("invalid value: {}, expected u64", describe_json_value(n)));
        return Error::msg(fmt::format("invalid type: {}, expected u64", describe_json_value(n)));
    }
    if (auto i = convex_integer(v)) {
        // Checked before the cast, which would otherwise wrap -1 to 2^64 - 1.
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return Error::msg(fmt::format("invalid value: integer `{}`, expected u64", *i));
    }
    return Error::msg(fmt::format("invalid type: {}, expected u64", describe_wire_value(v, numbers)));
}

std::optional<std::int64_t> json_integer_value(JsonNode v) {
    if (v.is_number()) {
        // Goes through a double even where the text is an integer, as a Convex value does. 5.0
        // gives 5, while 5.5 and 2^63 give none rather than an error, so the caller decides what
        // absence means.
        double d = v.as_double();
        // [-2^63, 2^63): the doubles that convert exactly.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    return convex_integer(v);
}

Result<AgentRun> read_agent_run(JsonNode value) {
    AgentRun r;
    Status s = read_record(value, {"AgentRun", kRunKeys, kRunRequired}, [&](std::size_t i, JsonNode v) -> Status {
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
            // Only index 17, the warnings, is left here, since read_record passes no index outside
            // the table.
            default: return assign(read_warnings(v), r.warnings);
        }
    });
    if (!s) return std::move(s).take_error();
    return r;
}

Result<std::vector<AgentRun>> read_agent_runs(JsonNode value) {
    if (!value.is_array()) return Error::msg(fmt::format("invalid type: {}, expected a sequence", describe(value)));
    // Grown as the records are read, never sized by their count: a long
    // array of what is no record fails at its first element.
    std::vector<AgentRun> runs;
    // An empty array is a valid result and gives no runs. On a failure the records already read
    // are dropped, so a caller never gets a partial list.
    for (JsonNode e : value.elements()) {
        auto r = read_agent_run(e);
        if (!r) return std::move(r).take_error();
        runs.push_back(std::move(*r));
    }
    return runs;
}

}  // namespace velmora
