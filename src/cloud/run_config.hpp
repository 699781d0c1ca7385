#pragma once
// The run config upload (/ingest/config) and the rule that makes a config fit
// the platform's backend: objects of more than 1000 members and arrays of
// more than 8000 elements become a short note, and members whose keys hold
// control or non-ASCII bytes are dropped.

#include <optional>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

namespace velmora {

struct SanitizedConfig {
    Json value;
    bool changed = false;
};

SanitizedConfig sanitize_for_convex(const Json& value);

// Sanitises a config and logs the warn line when anything changed.
Json sanitize_config_for_upload(const std::string& run_id, const Json& config);

// POST {run_id, config (sanitised), metric_definitions (when given)} to
// /ingest/config with the timed policy.
boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, Json config,
                                               std::optional<Json> metric_definitions);

}  // namespace velmora
