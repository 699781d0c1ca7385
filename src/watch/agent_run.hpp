#pragma once
// The run records that the Convex query functions describe each run with,
// read from the JSON form of a query result. The backend's numbers reach us
// as floats or as {"$integer": ...} objects (the Convex value encoding), so
// the unsigned members accept whole non-negative values in every one of
// those forms and are written back as integers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "common/result.hpp"

namespace velmora {

enum class ReporterLiveness { Fresh, Stale };
enum class PythonLiveness { Fresh, Stale, Unknown };
enum class WarningLevel { Warning, Error };

std::string_view to_text(ReporterLiveness v);
std::string_view to_text(PythonLiveness v);
std::string_view to_text(WarningLevel v);

// The terminal event of a run; `payload` is kept exactly as received.
struct RunStop {
    std::string kind;
    std::uint64_t at = 0;
    Json payload;
};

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
Result<AgentRun> read_agent_run(const Json& value);
// A JSON array of records, in array order; one bad record fails all.
Result<std::vector<AgentRun>> read_agent_runs(const Json& value);

// An unsigned member: a non-negative JSON integer, a whole non-negative
// float or a non-negative {"$integer": base64 of 8 little-endian bytes}.
Result<std::uint64_t> read_u64_value(const Json& value);

// The signed integer a JSON value holds: a JSON integer within i64, a
// whole float within i64 or an {"$integer": ...} object; none otherwise.
std::optional<std::int64_t> json_integer_value(const Json& value);

// {"kind", "at" (integer), "payload"} in this order.
Json run_stop_json(const RunStop& stop);

}  // namespace velmora
