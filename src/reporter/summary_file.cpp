/*
 * Builds one JSON object keyed by metric name, with min, max, last, count and mean for each, and
 * writes it atomically into the run folder. A failed write is logged and not reported to the
 * caller.
 */
#include "reporter/summary_file.hpp"

#include <cmath>

#include "files/atomic_file.hpp"
#include "logging/log.hpp"
#include "sync_state/state_files.hpp"
#include "reporter/log_target.hpp"

namespace velmora {

namespace {

Json stat_entry(double min, double max, double last, std::uint64_t count, double mean) {
    auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(); };
    Json o = Json::object();
    o["min"] = number(min);
    o["max"] = number(max);
    o["last"] = number(last);
    o["count"] = count;
    o["mean"] = number(mean);
    return o;
}

}  // namespace

std::string summary_file_text(const RunState& state) {
    Json out = Json::object();
    for (const auto& [name, st] : state.metric_stats) {
        // Without values the mean is 0.0, as 0/0 would be NaN; a sum of 6 over 4 values gives 1.5.
        const double mean = st.count == 0 ? 0.0 : st.sum / static_cast<double>(st.count);
        out[name] = stat_entry(st.min, st.max, st.last, st.count, mean);
    }
    // Comes second so that it overwrites the statistics stored under the same name.
    for (const auto& [name, v] : state.summary_values) out[name] = stat_entry(v, v, v, 1, v);
    return json_pretty(out);
}

void write_summary_file(const HeldFolder& run_dir, const RunState& state) {
    if (state.metric_stats.empty() && state.summary_values.empty()) return;
    const std::string text = summary_file_text(state);
    if (auto st = write_file_atomically(run_dir, kSummaryFile, text, kRunFileOptions); !st)
        log::warn(kReporterLog, "Failed to write summary file: {}", st.error().display());
}

}  // namespace velmora
