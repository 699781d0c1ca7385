#pragma once
// The run config upload (/ingest/config) and the rule that makes a config fit
// the platform's backend: objects of more than 1000 members and arrays of
// more than 8000 elements become a short note, and members whose keys hold
// control or non-ASCII bytes are dropped. A config is sanitised as text read
// in place, never as a tree: an imported run's config is a service's reply,
// and a tree of it costs tens of times its size.

#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "files/temp_file.hpp"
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
// with the timed policy; the definitions given as a tree, written as
// compact JSON text.
boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, Json config,
                                               std::optional<Json> metric_definitions);

// The body of /ingest/config for an imported run, {"run_id":…,"config":…,
// "metric_definitions":…}, written into an unnamed temporary file as it is
// made: a run's definitions may be tens of MiB of text, which is then held
// by no one, and the file is gone with its descriptor however the process
// ends. The definitions' text comes after the config, piece by piece.
class RunConfigBody {
public:
    static Result<RunConfigBody> start(std::string_view run_id, const UploadConfig& config);

    // Adds a piece of the metric definitions' text.
    Status append(std::string_view piece);
    // Ends the body once the definitions are written.
    Status finish();

    const std::string& run_id() const { return run_id_; }
    bool config_changed() const { return config_changed_; }
    int fd() const { return file_.fd(); }
    std::uint64_t size() const { return file_.size(); }

private:
    RunConfigBody(TempFile file, std::string_view run_id, bool config_changed)
        : file_(std::move(file)), run_id_(run_id), config_changed_(config_changed) {}
    Status flush();

    TempFile file_;
    std::string run_id_;
    bool config_changed_ = false;
    std::string pending_;  // written when it passes a buffer's worth
};

// POSTs a finished body to /ingest/config with the timed policy, every
// attempt reading it from the file, which is gone once this returns.
boost::asio::awaitable<Status> post_run_config(IngestClient client, RunConfigBody body);

}  // namespace velmora
