#pragma once
// Maps an imported W&B run's documents (run document, system metadata,
// summary, config) onto what the platform records for a run: git and host
// facts, start time, finish event, snapshot, metric definitions and the
// environment and tag labels. Pure functions that never fail: a missing
// document or a member of the wrong type is simply absent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

struct GitInfo {
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<std::string> remote;
};

struct HostInfo {
    std::optional<std::string> host;
    std::optional<std::string> gpu;
    std::optional<std::uint64_t> gpu_count;
    std::optional<std::string> program;
    std::optional<std::string> os;
};

struct WandbRunDetails {
    std::optional<std::string> group;
    std::optional<std::string> job_type;
    std::optional<std::string> notes;
    HostInfo host;
    GitInfo git;
};

using OptionalDoc = std::optional<Json>;

GitInfo read_git_info(const OptionalDoc& metadata);
HostInfo read_host_info(const OptionalDoc& metadata);
// "startedAt" in milliseconds since the epoch; a time without an offset is
// taken as UTC.
std::optional<std::int64_t> parse_started_at(const OptionalDoc& metadata);
// {kind: "finish", at, payload: {status, userPayload: {source, wandb_state}}};
// `at` falls back to the current time when the start is unknown.
Json build_finish_event(const OptionalDoc& run_meta, const OptionalDoc& metadata, const OptionalDoc& summary);
// The same with the current time given (milliseconds since the epoch).
Json build_finish_event(const OptionalDoc& run_meta, const OptionalDoc& metadata, const OptionalDoc& summary,
                        std::uint64_t now_ms);
// {kind: "finish", at, payload: {status, userPayload: {source: "wandb",
// wandb_state}}}: the finish event of an imported W&B run.
Json wandb_finish_event(std::string_view status, std::string_view wandb_state, Json at);
WandbRunDetails read_group_job_type_notes(const OptionalDoc& run_meta, const OptionalDoc& metadata);
// The documents above are small: of a W&B document read in place, only
// the members these readers take, where they hold what the readers take,
// so that a file of many values costs no tree of them; nothing when the
// document is no JSON object.
// Of a run document: "run_id", "name", "state", "createdAt", "group",
// "job_type", "notes" and "tags" (its strings, each other element as null).
OptionalDoc run_document_fields(JsonNode run_meta);
// Of system metadata: the host, the git checkout, the start, the
// environment tags.
OptionalDoc wandb_metadata_fields(JsonNode metadata);
// Of a summary: a numeric "_runtime".
OptionalDoc summary_fields(JsonNode summary);
Json build_imported_run_snapshot(const std::string& run_id, std::int64_t step);
// How a W&B config holds its top-level values: as they are (an export
// folder's config), or each as W&B's GraphQL reply gives it, {"value": v,
// "desc": …}, where a member without a `value` stands for itself.
enum class WandbConfigForm { Plain, Wrapped };

// One of the metric definitions W&B keeps in a config's `_wandb` member
// (its `value`, where there is one): a metric's name, and the step metric
// it is charted against and its summary where it gives them.
struct WandbMetricDefinition {
    std::string_view name;
    std::optional<std::string_view> step_metric;
    const char* summary = nullptr;
};
using WandbMetricDefinitionSink = std::function<Status(const WandbMetricDefinition&)>;

// Hands the definitions to `each`, one at a time, in the order of their
// names' first places, a repeated name with its last definition; none when
// there are none. A failure of `each` ends the walk with it.
Status walk_wandb_metric_definitions(JsonNode config, WandbConfigForm form, const WandbMetricDefinitionSink& each);

// How a definition is laid out as a member of an object: the texts
// around its name and values.
struct MetricDefinitionLayout {
    std::string_view open;     // after the name, before the step metric
    std::string_view between;  // before the summary
    std::string_view close;
};
inline constexpr MetricDefinitionLayout kCompactDefinition{":{\"step_metric\":", ",\"summary\":", "}"};
// "name": {…} as `layout` lays it out.
void append_metric_definition(std::string& out, const WandbMetricDefinition& d, const MetricDefinitionLayout& layout);

// The definitions as compact JSON text, {name: {step_metric, summary}} as
// json_compact writes it, handed to `put` a definition at a time as it is
// made: true when there were any. Fails once the text would pass
// kMaxMetricDefinitionsBytes, with some of it handed over by then.
inline constexpr std::size_t kMaxMetricDefinitionsBytes = std::size_t{64} << 20;
Result<bool> write_wandb_metric_definitions(JsonNode config, WandbConfigForm form,
                                            const std::function<Status(std::string_view)>& put);
Json git_info_to_json(const GitInfo& git);
Json host_info_to_json(const HostInfo& host);
Json build_env_and_tags(const OptionalDoc& metadata, const OptionalDoc& run_meta);

}  // namespace velmora
