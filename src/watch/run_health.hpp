#pragma once
// How `monitor watch` and `get incidents` judge a run: its status from the
// stop event, its health from heartbeats, data age and recent warnings, the
// attention a health deserves, the filter both commands apply and the texts
// that explain a verdict. Pure functions of a run, now and the threshold.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/agent_run.hpp"

namespace velmora {

enum class RunStatus { Running, Finished, Killed, Failed, Crashed };
enum class RunHealth { Healthy, Warning, Stalled, Killed, Failed, Crashed, Finished };
enum class AttentionLevel { Low, Medium, High };

std::string_view to_text(RunStatus v);
std::string_view to_text(RunHealth v);
std::string_view to_text(AttentionLevel v);

// A warning this recent (ms, edge included) makes a running run "warning".
inline constexpr std::uint64_t kRecentWarningWindowMs = 1800000;

// Each part given must hold; absent parts always hold.
struct WatchFilter {
    std::optional<std::string> run_id;   // exact
    std::optional<std::string> project;  // ASCII case ignored
    std::optional<std::string> status;   // a RunStatus text, ASCII case ignored
};

struct ClassifiedRun {
    AgentRun run;
    RunHealth health = RunHealth::Healthy;
};

// Run id to classified run: the watch state.
using ClassifiedRuns = std::map<std::string, ClassifiedRun>;

RunStatus run_status_from_stop(const AgentRun& run);
RunHealth classify_run(const AgentRun& run, std::uint64_t now_ms, std::uint64_t stalled_after_secs);
AttentionLevel attention_for_health(RunHealth health);
bool run_matches_filter(const AgentRun& run, const WatchFilter& filter);
ClassifiedRuns classify_watch_runs(const std::vector<AgentRun>& runs, std::uint64_t now_ms,
                                   std::uint64_t stalled_after_secs);
std::string health_reason_text(const AgentRun& run, RunHealth health, std::uint64_t now_ms);
std::string format_age(std::uint64_t age_ms);
std::string format_stop_label(const std::optional<RunStop>& stop);

// The warning with the greatest `ts` (the later one among equals), if any.
const RunWarning* newest_warning(const AgentRun& run);

// now - t, or 0 when t lies after now.
inline std::uint64_t age_ms(std::uint64_t now_ms, std::uint64_t t) { return now_ms > t ? now_ms - t : 0; }

}  // namespace velmora
