#pragma once
// `get incidents`: which of the user's runs need attention now (killed,
// failed, crashed, stalled, or running with a recent warning), most urgent
// first, read once from the Convex backend.

#include <utility>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"
#include "watch/run_health.hpp"
#include "watch/watch_record.hpp"

namespace velmora {

enum class IncidentsOutput { Text, Json };

struct IncidentsOptions {
    std::optional<std::string> project;
    std::optional<std::string> status;
    std::uint64_t stalled_after_secs = 900;
    IncidentsOutput format = IncidentsOutput::Text;
};

// Prints the incidents; true when there were any (the caller exits 2).
boost::asio::awaitable<Result<bool>> run_get_incidents(IncidentsOptions options);

std::vector<WatchRecord> collect_incidents(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                           std::uint64_t now_ms, std::uint64_t stalled_after_secs);
// Collected at the wall clock, high attention first, then newest first.
std::vector<WatchRecord> list_incidents(const std::vector<AgentRun>& runs, const WatchFilter& filter,
                                        std::uint64_t stalled_after_secs);
Status print_incidents(const std::vector<WatchRecord>& incidents, IncidentsOutput format);

}  // namespace velmora
