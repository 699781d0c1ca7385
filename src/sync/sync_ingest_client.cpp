// The ingest requests of a sync over the shared ingest client.
#include "sync/sync_run.hpp"

#include "cloud/file_uploads.hpp"
#include "cloud/ingest_client.hpp"
#include "cloud/run_config.hpp"
#include "cloud/run_init_inputs.hpp"
#include "cloud/run_registration.hpp"
#include "cloud/run_writes.hpp"
#include "config/reporter_settings.hpp"

namespace velmora {

namespace {

using boost::asio::awaitable;

// Forwards every request through the one client it owns and hands errors back unchanged, with no
// retry at this level. The coroutines reach that client through `this` and take most arguments by
// reference, so the object and those arguments must outlive each awaited call.
class IngestClientSyncIngest : public SyncIngest {
public:
    explicit IngestClientSyncIngest(IngestClient client) : client_(std::move(client)) {}

    // The call inside is qualified because this member hides the namespace function of the same
    // name; unqualified, it would look up the two-argument member and not compile.
    awaitable<Result<SyncInitReply>> init_run(const std::string& run_id, const InitMessage& init) override {
        // Registered again exactly as the reporter registered it.
        auto reply = co_await velmora::init_run(client_, init_run_inputs(run_id, init));
        // Checked before the reply is dereferenced below; a failed registration yields no
        // generation or storage key.
        if (!reply) co_return reply.error();
        co_return SyncInitReply{reply->generation, reply->storage_key};
    }
    // Takes a body already serialized and moves it on without parsing it here, which suits a
    // replay that records the same text on disk before posting.
    awaitable<Status> post_batch_text(std::string body_text) override {
        co_return co_await post_ingest_write_text(client_, "/ingest/batch", std::move(body_text));
    }
    // Same endpoint as the text variant, for a body held as parsed JSON.
    awaitable<Status> post_batch_body(const Json& body) override {
        co_return co_await post_ingest_write(client_, "/ingest/batch", body);
    }
    awaitable<Status> post_snapshot(const Json& snapshot) override {
        co_return co_await post_run_snapshot(client_, snapshot);
    }
    awaitable<Status> post_config(const std::string& run_id, const Json& config,
                                  const std::optional<Json>& metric_definitions) override {
        co_return co_await post_run_config(client_, run_id, config, metric_definitions);
    }
    awaitable<Status> upload_console_log(const std::string& run_id, const std::string& storage_key,
                                         const HeldFolder& run_dir, const std::filesystem::path& relative) override {
        // Qualified for the same reason as in init_run, as is the diff upload below.
        co_return co_await velmora::upload_console_log(client_, run_id, storage_key, run_dir, relative);
    }
    awaitable<Status> upload_git_diff(const std::string& run_id, const std::string& storage_key,
                                      const HeldFolder& run_dir, const std::filesystem::path& relative) override {
        co_return co_await velmora::upload_git_diff(client_, run_id, storage_key, run_dir, relative);
    }
    awaitable<Status> post_stop(const std::string& run_id, const Json& event) override {
        co_return co_await post_run_stop(client_, run_id, event);
    }

private:
    IngestClient client_;
};

}  // namespace

// Each call builds a new client from the base URL and key, and the caller owns the result.
std::unique_ptr<SyncIngest> make_sync_ingest_client(const ReporterSettings& settings) {
    return std::make_unique<IngestClientSyncIngest>(new_ingest_client(settings.base_url, settings.api_key));
}

}  // namespace velmora
