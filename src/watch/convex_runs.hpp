#pragma once
// From the user's settings to the runs in the Convex backend: where the
// deployment is, the query arguments (always with the API key), the run
// subscription of `monitor watch` and the one-shot listing of `get
// incidents`, and how a query result becomes run records.

#include <utility>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "watch/agent_run.hpp"
#include "watch/convex_client.hpp"

namespace velmora {

inline constexpr std::string_view kListRunsFunction = "runs:listMineForAgent";
inline constexpr std::string_view kGetRunFunction = "runs:getForAgent";
inline constexpr std::uint64_t kListRunsLimit = 500;

// The response of GET /v1/client-config.
struct ClientConfigResponse {
    std::string convex_url;
};

// The deployment URL: VELMORA_CONVEX_URL as it stands, else asked of the
// platform. Errors read "Failed to resolve Convex URL: ...".
boost::asio::awaitable<Result<std::string>> resolve_convex_url();

// Resolves the URL and connects ("Failed to connect to Convex at {}").
boost::asio::awaitable<Result<ConvexClient>> connect_convex(ConvexClientOptions options = {});

// {"apiKey": key, entries...}, each value converted to a Convex value.
Result<Json> convex_args_with_api_key(std::string_view api_key,
                                      const std::vector<std::pair<std::string, Json>>& entries);

// An open run subscription with the runs of its first result.
struct RunWatch {
    ConvexClient client;
    ConvexSubscription subscription;
    std::vector<AgentRun> runs;
};

// Connects and subscribes to one run (`runs:getForAgent`) or to all the
// user's runs (`runs:listMineForAgent`), and waits for the first result.
boost::asio::awaitable<Result<RunWatch>> subscribe_run_watch(std::string api_key, std::optional<std::string> run_id,
                                                             ConvexClientOptions options = {});

// One subscription result as runs: a single run (or none for null) with a
// run id, the listing otherwise.
Result<std::vector<AgentRun>> runs_from_convex_result(const ConvexResult& result,
                                                      const std::optional<std::string>& run_id);
Result<std::vector<AgentRun>> parse_convex_run_result(const ConvexResult& result, std::string_view function);

// The user's runs, read once.
boost::asio::awaitable<Result<std::vector<AgentRun>>> list_runs_once(std::string api_key,
                                                                     ConvexClientOptions options = {});

}  // namespace velmora
