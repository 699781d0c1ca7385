/*
 * Lets code that knows only the ReporterIngest interface reach the service through an
 * IngestClient, which the adapter takes over at construction and uses for each request.
 */
#pragma once
// ReporterIngest over the shared ingest client: the requests of the
// reporter's registration, batch, snapshot, heartbeat and config tasks.

#include <memory>

#include "cloud/ingest_client.hpp"
#include "reporter/reporter_ingest.hpp"

namespace velmora {

class IngestClientReporterIngest : public ReporterIngest {
public:
    explicit IngestClientReporterIngest(IngestClient client) : client_(std::move(client)) {}

    // The overrides are coroutines that use client_ and hold their reference parameters as
    // references, so the adapter and those arguments must stay alive until the awaited call has
    // finished. post_batch_text is the exception for its argument, which it owns.
    boost::asio::awaitable<Result<InitReply>> init_run(const RunStartParams& params) override;
    boost::asio::awaitable<Result<ResumeLookup>> get_run_resume(const std::string& run_id) override;
    boost::asio::awaitable<Status> post_batch_body(const Json& body) override;
    boost::asio::awaitable<Status> post_batch_text(std::string body_text) override;
    boost::asio::awaitable<Status> post_snapshot(const Json& snapshot) override;
    boost::asio::awaitable<Status> post_heartbeat(const Json& body) override;
    boost::asio::awaitable<Status> post_config(const std::string& run_id, const Json& config,
                                               const std::optional<Json>& metric_definitions) override;

    // The reference is valid only as long as this adapter lives.
    const IngestClient& client() const { return client_; }

private:
    IngestClient client_;
};

}  // namespace velmora
