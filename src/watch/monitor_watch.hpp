#pragma once
// `monitor watch`: follows the user's runs through a live Convex
// subscription and prints one record per change, re-judging every run once
// a second so that a quiet run goes stalled by the clock alone; reconnects
// by itself with growing waits when the subscription ends.

#include <utility>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "basics/result.hpp"
#include "watch/run_health.hpp"
#include "watch/watch_record.hpp"

namespace velmora {

enum class WatchOutput { Text, Json, Ndjson };

struct WatchOptions {
    std::optional<std::string> run_id;
    std::optional<std::string> project;
    std::optional<std::string> status;
    std::uint64_t stalled_after_secs = 900;
    bool once = false;
    WatchOutput format = WatchOutput::Text;
};

boost::asio::awaitable<Status> run_monitor_watch(WatchOptions options);

// Applies one subscription result to the state and prints what it shows:
// the listing for the first one, the changes otherwise.
Status apply_watch_snapshot(ClassifiedRuns& state, const std::vector<AgentRun>& runs, const WatchFilter& filter,
                            std::uint64_t stalled_after_secs, WatchOutput format, bool first, bool once);

ClassifiedRuns reclassify_watch_runs(const ClassifiedRuns& state, std::uint64_t now_ms,
                                     std::uint64_t stalled_after_secs);

// The events between two states, changed runs first (newest `updatedAt`
// first), then the runs that disappeared.
std::vector<WatchRecord> diff_watch_runs(const ClassifiedRuns& previous, const ClassifiedRuns& current,
                                         const WatchFilter& filter, std::uint64_t now_ms);

Status emit_watch_events(const std::vector<WatchRecord>& records, WatchOutput format);

// The wait before reconnection attempt `counter` (then raised by one):
// 1, 2, 4, 8, 16, then 30 seconds.
std::uint64_t reconnect_delay_secs(std::uint32_t counter);

// Announces the wait on standard error and waits; true when Ctrl-C (the
// token) ended it.
boost::asio::awaitable<bool> wait_before_reconnect(const std::string& reason, std::uint32_t& counter,
                                                   const CancelToken& interrupted);

}  // namespace velmora
