#pragma once
// The run records that the Convex query functions describe each run with,
// read in place from a query result's wire value. Every plain number of a
// Convex value is a float (12 reads as 12.0), and integers come as
// {"$integer": ...} objects, so the unsigned members accept whole
// non-negative values in either form and are written back as integers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

enum class ReporterLiveness { Fresh, Stale };
enum class PythonLiveness { Fresh, Stale, Unknown };
enum class WarningLevel { Warning, Error };

std::string_view to_text(ReporterLiveness v);
std::string_view to_text(PythonLiveness v);
std::string_view to_text(WarningLevel v);

// The terminal event of a run. The payload is kept as the text of its
// value, every number a float as the Convex value is, laid out compact; of
// it the run's status reads the exit code and the finish status.
struct RunStop {
    std::string kind;
    std::uint64_t at = 0;
    std::string payload = "null";
    std::optional<std::int64_t> exit_code;     // `code`, where it is an integer
    std::optional<std::string> finish_status;  // `status`, where it is a string
};

// A stop of `kind` at `at` with the payload a wire value holds.
RunStop run_stop_of(std::string kind, std::uint64_t at, JsonNode payload);

// The reporter has a `RunWarning` of its own, the run state's, laid out
// otherwise. Under one name in one program the two would share the code
// the compiler makes for each (a vector's growth among it), each using the
// other's layout: the record of the Convex functions has a name of its own
// to the linker, and is still written `RunWarning`.
inline namespace convex_records {
struct RunWarning {
    std::uint64_t ts = 0;
    std::string message;
    WarningLevel level = WarningLevel::Warning;
};
}  // namespace convex_records

// One run as the backend lists it. Times are ms since the Unix epoch.
struct AgentRun {
    std::string external_id;
    std::string name;
    std::optional<RunStop> stop;
    ReporterLiveness reporter_liveness = ReporterLiveness::Fresh;
    PythonLiveness python_liveness = PythonLiveness::Unknown;
    std::uint64_t current_step = 0;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> updated_at;
    std::optional<std::uint64_t> last_data_at;
    std::string project_id;
    std::optional<std::string> project_name;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<std::string> notes;
    std::optional<std::string> user_name;
    std::optional<std::string> parent_run_id;
    std::optional<std::uint64_t> fork_step;
    std::uint64_t warning_count = 0;
    std::vector<RunWarning> warnings;

    // `updatedAt`, else `startedAt`: the time the listings sort by.
    std::uint64_t updated_or_started() const { return updated_at.value_or(started_at); }
};

// One record from an object (or an array in member order).
Result<AgentRun> read_agent_run(JsonNode value);
// A JSON array of records, in array order; one bad record fails all.
Result<std::vector<AgentRun>> read_agent_runs(JsonNode value);

// How a reader takes a plain JSON number: as its text reads (the members
// of a protocol message), or as the float a Convex value makes of it.
enum class JsonNumbers { AsWritten, AsConvexFloat };

// How an error names a value: `string "x"`, `floating point `1.0``, `map`.
std::string describe_wire_value(JsonNode value, JsonNumbers numbers);

// An unsigned member: a non-negative integer, a whole non-negative float or
// a non-negative {"$integer": base64 of 8 little-endian bytes}.
Result<std::uint64_t> read_u64_value(JsonNode value, JsonNumbers numbers = JsonNumbers::AsConvexFloat);

// The signed integer a Convex value holds: a whole float within i64 or an
// {"$integer": ...} object; none otherwise.
std::optional<std::int64_t> json_integer_value(JsonNode value);

// The compact text of a Convex value as read: every plain number a float,
// a repeated member name once, at its first place with its last value.
std::string convex_value_text(JsonNode value);

}  // namespace velmora
