#pragma once
// The worker's one client of the control plane. Every request is a POST
// with a JSON body: job actions at {base}/api/internal/wandb/import-job/
// {action}, whose body always ends with the job's "job_id", and the plain
// paths "/api/snapshot" and "/api/stop", sent as the caller built them.
//
// A ControlPlaneClient is a value: the executor builds one per job and each
// task holds its own copy; copies share the connection pool. Nothing here
// ends the job: each caller decides what a failure means.

#include <utility>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "cloud/ingest_client.hpp"
#include "async/cancel.hpp"
#include "async/clock.hpp"
#include "net/http_client.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "import_job/records.hpp"

namespace velmora {

inline constexpr std::string_view kImportJobLog = "velmora::import_job";
// The largest control-plane reply held in memory: a claim with the job's
// settings is the largest.
inline constexpr std::uint64_t kControlPlaneReplyBytes = std::uint64_t(16) << 20;

struct ControlPlaneClient {
    // Without trailing slashes.
    std::string base_url;
    std::string job_id;
    // The executor API key, sent as a Bearer token.
    std::string api_key;
    CfAccessHeaders cf_access;
    // 60 s per request.
    HttpClient http;
    // Retry waits; the real clock unless a test injects one.
    std::shared_ptr<Clock> clock;
    // When set, requests and waits of this copy end once it fires.
    std::optional<CancelToken> cancel;

    ControlPlaneClient with_cancel(CancelToken token) const;
    const CancelToken* cancel_token() const { return cancel ? &*cancel : nullptr; }
};

Result<ControlPlaneClient> build_control_plane_client(std::string_view base_url, std::string job_id,
                                                      std::string api_key);

// One POST, retried on transport failures, 408, 429 and 5xx when `retry` is
// on (four requests at most, waits of 250 ms, 500 ms and 1 s). The response
// of the first request answered 2xx.
boost::asio::awaitable<Result<HttpResponse>> post_control_plane_with_retry(ControlPlaneClient client,
                                                                           std::string url, std::string label,
                                                                           Json body, bool retry);

// POSTs `body` unchanged to base + `path` (retry on); any 2xx is success
// and the reply is not read.
boost::asio::awaitable<Status> post_control_plane_path(ControlPlaneClient client, std::string path, Json body);

// The reply body of one job action: `payload` (a JSON object) with
// "job_id" set, sent to the action's URL.
boost::asio::awaitable<Result<std::string>> post_import_job_action(ControlPlaneClient client, std::string action,
                                                                   Json payload, bool retry);

// One job action with its reply read by `decode` (one of the readers of
// records.hpp); a reply that does not decode fails with
// "Invalid control-plane response for {action}: {detail}".
template <class T>
boost::asio::awaitable<Result<T>> call_import_job_action(ControlPlaneClient client, std::string action,
                                                         Json payload, bool retry,
                                                         Result<T> (*decode)(std::string_view)) {
    auto body = co_await post_import_job_action(std::move(client), action, std::move(payload), retry);
    if (!body.ok()) co_return std::move(body).take_error();
    Result<T> reply = decode(*body);
    if (!reply.ok())
        co_return Error::msg(
            fmt::format("Invalid control-plane response for {}: {}", action, reply.error().display()));
    co_return reply;
}

// One job action whose reply is not used. The reply must still be one JSON
// value: an empty or malformed 2xx answer is no proof that the control plane
// took the action, so it fails like a refusal.
boost::asio::awaitable<Status> call_unread_import_job_action(ControlPlaneClient client, std::string action,
                                                             Json payload, bool retry);

// ---- one operation per action ----------------------------------------------

// The job's end actions ("complete", "cancelled", "fail") carry the whole
// job's outcome: they go out under the retry policy of the run updates, so
// one passing 5xx does not leave a finished job open.
boost::asio::awaitable<Status> report_import_job_end(ControlPlaneClient client, std::string action, Json payload);

// "fail" with {"error": error}, as an end action.
boost::asio::awaitable<Status> report_import_job_failure(ControlPlaneClient client, std::string error);

// "events" with one event; no retry. Absent project, run name and data go
// out as null.
boost::asio::awaitable<Status> post_import_job_event(ControlPlaneClient client, std::string level,
                                                     std::string scope, std::optional<std::string> source_project,
                                                     std::optional<std::string> run_name, std::string message,
                                                     std::optional<Json> data);

// "update-run" with the given body; retried.
boost::asio::awaitable<Status> update_import_run(ControlPlaneClient client, Json body);

// The three below build their body at once, so `run` need not outlive the call.
boost::asio::awaitable<Status> post_import_run_progress(ControlPlaneClient client, const DiscoveredRun& run,
                                                        std::string external_id, std::string state,
                                                        ImportRunProgress progress);

boost::asio::awaitable<Status> persist_import_run_terminal_state(ControlPlaneClient client,
                                                                 const DiscoveredRun& run,
                                                                 std::string external_id, std::string state,
                                                                 std::optional<std::string> error,
                                                                 bool preserve_imported_run_on_cancel,
                                                                 std::optional<ImportRunProgress> progress);

// The progress post; on failure a warning and false. Never fails.
boost::asio::awaitable<bool> checkpoint_run_progress(ControlPlaneClient client, const DiscoveredRun& run,
                                                     std::string external_id, std::string state,
                                                     ImportRunProgress progress);

}  // namespace velmora
