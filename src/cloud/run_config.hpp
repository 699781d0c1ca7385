#pragma once
// The run config upload (/ingest/config) and the rule that makes a config fit
// the platform's backend: objects of more than 1000 members and arrays of
// more than 8000 elements become a short note, and members whose keys hold
// control or non-ASCII bytes are dropped. A config is sanitised as text read
// in place, never as a tree: an imported run's config is a service's reply,
// and a tree of it costs tens of times its size.

#include <functional>
#include <optional>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// A run config as it goes into a request body: compact JSON text, as
// json_compact writes the library's tree of it, sanitised.
struct UploadConfig {
    std::string text = "null";
    bool changed = false;  // the sanitiser replaced or dropped something
};

// How the top-level members of an object config are taken before it is
// sanitised: a member whose name `keep` refuses is left out (and not
// counted), and each value goes up as `value` gives it.
struct ConfigTopLevel {
    std::function<bool(std::string_view name)> keep;
    std::function<JsonNode(JsonNode value)> value;
};

UploadConfig sanitize_config(JsonNode config, const ConfigTopLevel& top = {});

// A config held as a tree (the SDK's, an export folder's): written once and
// read back in place, then sanitised as above.
UploadConfig sanitize_config(const Json& config, const ConfigTopLevel& top = {});

// The warn line a body that carries a changed config logs.
void warn_if_config_sanitized(const std::string& run_id, const UploadConfig& config);

// POST {run_id, config, metric_definitions (when given)} to /ingest/config
// with the timed policy; the definitions given as compact JSON text, or as a
// tree that is written so.
boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, UploadConfig config,
                                               std::optional<std::string> metric_definitions);
boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, Json config,
                                               std::optional<Json> metric_definitions);

}  // namespace velmora
