/*
 * Carries out the reporter's requests through the cloud functions, all over the one client_, and
 * reshapes their replies into the reporter's types. The two lookups of a run unpack a reply and
 * hand an error on as it came; the posts return the Status of the call they await.
 */
#include "reporter/ingest_client_adapter.hpp"

#include "cloud/run_config.hpp"
#include "cloud/run_registration.hpp"
#include "cloud/run_writes.hpp"

namespace velmora {

boost::asio::awaitable<Result<InitReply>> IngestClientReporterIngest::init_run(
    const RunStartParams& p) {
    // Qualified because a plain init_run would find this member and hide the free function of the
    // same name.
    auto reply = co_await velmora::init_run(client_, p.init);
    if (!reply.ok()) co_return std::move(reply).take_error();
    co_return InitReply{reply->generation, reply->external_id, reply->storage_key};
}

boost::asio::awaitable<Result<ResumeLookup>> IngestClientReporterIngest::get_run_resume(
    const std::string& run_id) {
    auto reply = co_await velmora::get_run_resume(client_, run_id);
    if (!reply.ok()) co_return std::move(reply).take_error();
    // A request that succeeded without a value is an answer and not an error: the lookup says
    // false and carries a null view.
    if (!reply->has_value()) co_return ResumeLookup{false, nullptr};
    // The first dereference opens the result, the second the optional inside it; the view is then
    // moved into shared ownership.
    co_return ResumeLookup{true, std::make_shared<const JsonView>(std::move(**reply))};
}

boost::asio::awaitable<Status> IngestClientReporterIngest::post_batch_body(const Json& body) {
    co_return co_await post_ingest_write(client_, "/ingest/batch", body);
}

// Owns its text and moves it on, so a large batch body is not copied here.
boost::asio::awaitable<Status> IngestClientReporterIngest::post_batch_text(std::string body_text) {
    co_return co_await post_ingest_write_text(client_, "/ingest/batch", std::move(body_text));
}

boost::asio::awaitable<Status> IngestClientReporterIngest::post_snapshot(const Json& snapshot) {
    co_return co_await post_run_snapshot(client_, snapshot);
}

boost::asio::awaitable<Status> IngestClientReporterIngest::post_heartbeat(const Json& body) {
    co_return co_await post_json_with_retry_timed(client_, "/ingest/heartbeat", body);
}

boost::asio::awaitable<Status> IngestClientReporterIngest::post_config(
    const std::string& run_id, const Json& config, const std::optional<Json>& metric_definitions) {
    co_return co_await post_run_config(client_, run_id, config, metric_definitions);
}

}  // namespace velmora
