/*
 * Posts the run's config and metric definitions in a background task, which reports success or
 * failure to the loop. A version number ties each upload to the config it carried: it is noted at
 * the start and compared when the success is applied. The in-flight count keeps a second upload
 * from starting meanwhile.
 */
#include "reporter/config_upload.hpp"

#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "reporter/message_handler.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<void> config_upload_task(std::shared_ptr<ReporterIngest> ingest,
                                                std::string run_id, Json config,
                                                std::optional<Json> definitions,
                                                TaskResultSender results) {
    auto posted = co_await ingest->post_config(run_id, config, definitions);
    if (!posted.ok()) {
        log::warn(kReporterLog, "Failed to send config for {}: {}", run_id, posted.error().display());
        results.send(task_result::ConfigFailed{});
        co_return;
    }
    results.send(task_result::ConfigUploaded{});
}

}  // namespace

void spawn_config_upload(const std::string& run_id, RunState& state, const TaskEnv& env) {
    if (!state.config_dirty || state.config_uploads_in_flight != 0) return;
    state.config_uploads_in_flight = 1;
    // The payloads are built from the state within this same call, so they match the version noted
    // here.
    state.config_version_in_flight = state.config_version;
    spawn_reporter_task(env,
                        config_upload_task(env.ingest, run_id, config_payload(state),
                                           metric_definitions_payload(state), env.results),
                        [](std::string) -> ReporterTaskResult { return task_result::ConfigFailed{}; });
}

void apply_config_uploaded(TaskResultContext& ctx, RunState& state) {
    const auto version = state.config_version_in_flight;
    state.config_version_in_flight.reset();
    if (state.config_uploads_in_flight > 0) state.config_uploads_in_flight -= 1;
    // If version 3 was sent and the config is now at 4, the flag stays set and the spawn below
    // sends 4.
    if (version && *version == state.config_version) state.config_dirty = false;
    if (ctx.env != nullptr) spawn_config_upload(ctx.run_id, state, *ctx.env);
    // Called after the respawn, so the finish sees a follow-up upload as in flight.
    if (ctx.spawn_run_finish) ctx.spawn_run_finish(state);
    log::info(kReporterLog, "Config uploaded for run {}", ctx.run_id);
}

void apply_config_failed(TaskResultContext&, RunState& state) {
    if (state.config_uploads_in_flight > 0) state.config_uploads_in_flight -= 1;
    state.config_version_in_flight.reset();
    // No retry starts here; the flag leaves the config due at the next spawn_config_upload call.
    state.config_dirty = true;
}

}  // namespace velmora
