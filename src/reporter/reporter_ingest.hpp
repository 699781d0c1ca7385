#pragma once
// The ingest requests the reporter's background tasks make, behind one
// narrow interface: the real one goes through the shared ingest client
// (reporter/ingest_client_adapter), tests put a fake in its place.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/run_registration.hpp"
#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "socket/sdk_message.hpp"
#include "sync_state/replay_ingest.hpp"

namespace velmora {

// What a registration gives the run.
struct InitReply {
    std::uint32_t generation = 0;
    std::string external_id;
    std::string storage_key;
};

// The service's document of a run to resume, read in place. Shared, as
// the nodes read from it point into it wherever it is handed on.
using ResumeReply = std::shared_ptr<const JsonView>;

// The resume lookup: the service's document of the run, or not found.
struct ResumeLookup {
    bool found = false;
    ResumeReply reply;
};

// A run start: the /ingest/init inputs taken from the run state when the
// start was spawned, and the SDK's resume mode, which decides whether they
// are sent at all.
struct RunStartParams {
    InitRunInputs init;
    std::optional<std::string> resume;
};

// Batches and snapshots go as every replayer of a run sends them
// (sync_state/replay_ingest.hpp).
class ReporterIngest : public ReplayIngest {
public:

    virtual boost::asio::awaitable<Result<InitReply>> init_run(const RunStartParams& params) = 0;
    virtual boost::asio::awaitable<Result<ResumeLookup>> get_run_resume(const std::string& run_id) = 0;
    virtual boost::asio::awaitable<Status> post_heartbeat(const Json& body) = 0;
    virtual boost::asio::awaitable<Status> post_config(const std::string& run_id, const Json& config,
                                                       const std::optional<Json>& metric_definitions) = 0;
    // One /ingest/batch body already written as compact JSON text (the flush's
    // writer's), posted as it stands. By default read back and posted as a
    // value, which is all a stand-in for the service needs.
    boost::asio::awaitable<Status> post_batch_text(std::string body_text) override {
        auto body = parse_json(body_text, JsonSource::Own);
        if (!body.ok()) co_return std::move(body).take_error();
        co_return co_await post_batch_body(*body);
    }
};

}  // namespace velmora
