/*
 * Builds the JSON sent about one run: event data tagged with its source project, and a
 * cancelled-status update posted by a coroutine.
 */
#include "import_job/run_outcome.hpp"

#include "logging/log.hpp"

namespace velmora {

Json build_run_event_data(std::string_view source_project, std::optional<Json> value) {
    Json data = Json::object();
    if (value) {
        if (value->is_object()) {
            data = std::move(*value);
        } else {
            // A JSON null inside `value` also lands here, giving {"details": null}; an empty
            // optional adds no key.
            data["details"] = std::move(*value);
        }
    }
    // Set last, so it replaces any "sourceProject" the given object carried.
    data["sourceProject"] = std::string(source_project);
    return data;
}

namespace {

boost::asio::awaitable<void> post_cancelled(ControlPlaneClient client, Json body, std::string run_name) {
    Status s = co_await update_import_run(std::move(client), std::move(body));
    if (!s.ok())
        log::warn(kImportJobLog, "failed to checkpoint cancelled progress for run {}: {}", run_name,
                  s.error().display());
}

}  // namespace

boost::asio::awaitable<void> checkpoint_cancelled_progress(ControlPlaneClient client, const DiscoveredRun& run,
                                                           std::string external_id, ImportRunProgress progress) {
    // Not a coroutine: the body is built and the name copied before returning, so `run` need not
    // outlive this call.
    Json body = build_run_progress_body(run, external_id, "cancelled", progress);
    return post_cancelled(std::move(client), std::move(body), run.run.name);
}

}  // namespace velmora
