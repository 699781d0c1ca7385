#pragma once
// Registering a run with the ingest service (/ingest/init) and fetching what
// the service holds of a run to resume (/ingest/resume).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/run_config.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// Everything the /ingest/init body can carry. Absent inputs leave their
// member out.
struct InitRunInputs {
    std::string run_id;
    std::string project;
    std::string name;
    std::optional<std::uint64_t> auto_expire_seconds;
    Json tags;  // used only when an object with members
    std::optional<std::string> notes;
    std::optional<std::string> group;
    std::optional<std::string> job_type;
    UploadConfig config;  // "null": no config
    std::optional<std::string> parent_run_id;
    std::optional<std::uint64_t> fork_step;
    std::optional<std::uint64_t> started_at;
    std::optional<Json> provenance_metadata;
    std::optional<Json> sys;  // used only when an object
    std::optional<Json> git;  // used only when an object
};

// The /ingest/init body as compact JSON text, members in their fixed order,
// the config's text set in as it stands. Never fails.
std::string build_init_run_payload(const InitRunInputs& in);

// Registers a run; never sends provenance_metadata.
boost::asio::awaitable<Result<InitRunResponse>> init_run(IngestClient client, InitRunInputs inputs);

// Registers an imported run; never sends auto_expire_seconds,
// parent_run_id or fork_step.
boost::asio::awaitable<Result<InitRunResponse>> post_import_run_init(IngestClient client, InitRunInputs inputs);

// The service's view of a run (any JSON value, read in place), or nullopt
// when it does not know the run.
boost::asio::awaitable<Result<std::optional<JsonView>>> get_run_resume(IngestClient client, std::string run_id);

}  // namespace velmora
