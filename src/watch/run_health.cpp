/*
 * Derives one judgement from the next: the stop event gives a status, the status with liveness,
 * data age and warnings gives a health, and the health gives an attention level and a text. The
 * text for a health relies on the value passed in and does not work it out again, so callers must
 * pass the health and the clock reading that belong together.
 */
#include "watch/run_health.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basics/text.hpp"

namespace velmora {

namespace {

// These tables are indexed by enum value, so their order must follow the enum declarations. The
// status texts are also what a status filter is compared with.
constexpr std::array<std::string_view, 5> kStatus = {"running", "finished", "killed", "failed", "crashed"};
constexpr std::array<std::string_view, 7> kHealth = {"healthy", "warning", "stalled", "killed",
                                                     "failed",  "crashed", "finished"};
constexpr std::array<std::string_view, 3> kAttention = {"low", "medium", "high"};

std::uint64_t threshold_ms(std::uint64_t secs) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // 900 s gives 900000 ms. Above max / 1000 the product would wrap and could become a tiny
    // threshold that stalls runs at once, so it saturates.
    return secs > max / 1000 ? max : secs * 1000;
}

}  // namespace

std::string_view to_text(RunStatus v) { return kStatus[static_cast<std::size_t>(v)]; }
std::string_view to_text(RunHealth v) { return kHealth[static_cast<std::size_t>(v)]; }
std::string_view to_text(AttentionLevel v) { return kAttention[static_cast<std::size_t>(v)]; }

RunStatus run_status_from_stop(const AgentRun& run) {
    if (!run.stop) return RunStatus::Running;
    const RunStop& stop = *run.stop;
    if (stop.kind == "exit") {
        const auto& code = stop.exit_code;
        // An exit without a code counts as finished, just like code 0.
        return code && *code != 0 ? RunStatus::Failed : RunStatus::Finished;
    }
    if (stop.kind == "finish") {
        // A missing finish status counts as finished, but one that is present and unknown ends up
        // as failed.
        std::string status = stop.finish_status.value_or("finished");
        if (status == "finished") return RunStatus::Finished;
        if (status == "killed") return RunStatus::Killed;
        if (status == "crashed") return RunStatus::Crashed;
        return RunStatus::Failed;
    }
    if (stop.kind == "lost_process") return RunStatus::Crashed;
    return RunStatus::Failed;  // "exception" and every other kind
}

RunHealth classify_run(const AgentRun& run, std::uint64_t now_ms, std::uint64_t stalled_after_secs) {
    // A stop decides the health alone; heartbeats, data age and warnings matter only while the run
    // is running.
    switch (run_status_from_stop(run)) {
        case RunStatus::Finished: return RunHealth::Finished;
        case RunStatus::Killed: return RunHealth::Killed;
        case RunStatus::Failed: return RunHealth::Failed;
        case RunStatus::Crashed: return RunHealth::Crashed;
        case RunStatus::Running: break;
    }
    // The two tests differ: python counts against the run only when it is stale, while the
    // reporter must be fresh and stalls the run in any other state.
    if (run.python_liveness == PythonLiveness::Stale || run.reporter_liveness != ReporterLiveness::Fresh)
        return RunHealth::Stalled;
    // The edge is included: at 900 s an age of 900000 ms is stalled and 899999 ms is not. A run
    // with no data time passes this test.
    if (run.last_data_at && age_ms(now_ms, *run.last_data_at) >= threshold_ms(stalled_after_secs))
        return RunHealth::Stalled;
    for (const auto& w : run.warnings) {
        // A warning stamped later than now has age 0 and so counts as recent.
        if (age_ms(now_ms, w.ts) <= kRecentWarningWindowMs) return RunHealth::Warning;
    }
    return RunHealth::Healthy;
}

AttentionLevel attention_for_health(RunHealth health) {
    switch (health) {
        case RunHealth::Healthy:
        case RunHealth::Finished: return AttentionLevel::Low;
        case RunHealth::Warning: return AttentionLevel::Medium;
        // Stalled ranks as high as killed, failed and crashed.
        default: return AttentionLevel::High;
    }
}

bool run_matches_filter(const AgentRun& run, const WatchFilter& filter) {
    if (filter.run_id && *filter.run_id != run.external_id) return false;
    // A run without a project name fails every project filter.
    if (filter.project && (!run.project_name || !ascii_iequals(*filter.project, *run.project_name))) return false;
    // Only the filter's text is lowercased, as the table is lowercase already. An unknown status
    // matches no run and raises no error here.
    if (filter.status && ascii_lowercase(*filter.status) != to_text(run_status_from_stop(run))) return false;
    return true;
}

ClassifiedRuns classify_watch_runs(const std::vector<AgentRun>& runs, std::uint64_t now_ms,
                                   std::uint64_t stalled_after_secs) {
    ClassifiedRuns out;
    for (const auto& run : runs) {
        // When an id occurs twice, the later run in the list replaces the earlier one.
        out.insert_or_assign(run.external_id, ClassifiedRun{run, classify_run(run, now_ms, stalled_after_secs)});
    }
    return out;
}

const RunWarning* newest_warning(const AgentRun& run) {
    const RunWarning* best = nullptr;
    for (const auto& w : run.warnings) {
        if (best == nullptr || w.ts >= best->ts) best = &w;
    }
    return best;
}

std::string health_reason_text(const AgentRun& run, RunHealth health, std::uint64_t now_ms) {
    switch (health) {
        case RunHealth::Healthy:
            if (!run.last_data_at) return "run is healthy";
            return "run is healthy; last data " + format_age(age_ms(now_ms, *run.last_data_at));
        case RunHealth::Warning: {
            // If one warning lies within the window, the newest does too, so the text names a
            // warning that supports the verdict.
            const RunWarning* w = newest_warning(run);
            if (w == nullptr) return "run has active warnings";
            return fmt::format("recent {}: {}", to_text(w->level), w->message);
        }
        case RunHealth::Stalled: {
            // Lists every sign present, not just the one that decided; the data age appears even
            // when a heartbeat caused the stall.
            std::vector<std::string> parts;
            if (run.reporter_liveness != ReporterLiveness::Fresh) parts.emplace_back("reporter heartbeat is stale");
            if (run.python_liveness == PythonLiveness::Stale) parts.emplace_back("python heartbeat is stale");
            if (run.last_data_at) parts.push_back("last data " + format_age(age_ms(now_ms, *run.last_data_at)));
            if (parts.empty()) return "run liveness is degraded";
            return fmt::format("{}", fmt::join(parts, ", "));
        }
        default: return "run stopped: " + format_stop_label(run.stop);
    }
}

std::string format_age(std::uint64_t age) {
    // Units are whole and rounded down: 59999 ms is 59s, 60000 ms is 1m, and 5400000 ms (90
    // minutes) is 1h.
    if (age < 60000) return fmt::format("{}s ago", age / 1000);
    if (age < 3600000) return fmt::format("{}m ago", age / 60000);
    if (age < 86400000) return fmt::format("{}h ago", age / 3600000);
    return fmt::format("{}d ago", age / 86400000);
}

std::string format_stop_label(const std::optional<RunStop>& stop) {
    if (!stop) return "none";
    if (stop->kind == "finish") return "finish/" + stop->finish_status.value_or("finished");
    // A missing code prints as 0, in line with its counting as finished.
    if (stop->kind == "exit") return fmt::format("exit/{}", stop->exit_code.value_or(0));
    return stop->kind;
}

}  // namespace velmora
