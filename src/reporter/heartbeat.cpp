/*
 * Tells the service how long the SDK has been silent and folds the outcome back into the run
 * state. spawn_heartbeat builds the body and starts a task that gets no access to the RunState;
 * the task only sends a result, and the apply functions act on it. heartbeat_in_flight ties the
 * two ends together: it is set at the spawn and cleared by either outcome, and no new heartbeat
 * starts while it is set.
 */
#include "reporter/heartbeat.hpp"

#include "logging/log.hpp"
#include "reporter/error_log.hpp"
#include "reporter/log_target.hpp"
#include "reporter/snapshot_payload.hpp"

namespace velmora {

namespace {

// Takes its arguments by value, so the coroutine frame owns the body that post_heartbeat receives
// by reference across the await.
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<ReporterIngest> ingest, Json body,
                                            TaskResultSender results) {
    auto posted = co_await ingest->post_heartbeat(body);
    if (!posted.ok()) {
        results.send(task_result::HeartbeatFailed{posted.error().display()});
        co_return;
    }
    results.send(task_result::HeartbeatSucceeded{});
}

}  // namespace

std::uint64_t heartbeat_age_ms(std::optional<std::uint64_t> now_ms,
                               std::optional<std::uint64_t> last_sdk_heartbeat_ms) {
    // The order check comes before the unsigned subtraction: now 5000 and last 7000 gives 0
    // instead of wrapping, while now 7000 and last 5000 gives 2000.
    if (!now_ms || !last_sdk_heartbeat_ms || *now_ms < *last_sdk_heartbeat_ms) return 0;
    return *now_ms - *last_sdk_heartbeat_ms;
}

Json heartbeat_body(const std::string& run_id, std::uint64_t age_ms) {
    Json body = Json::object();
    body["run_id"] = run_id;
    body["python_heartbeat_age_ms"] = age_ms;
    return body;
}

void spawn_heartbeat(const std::string& run_id, RunState& state, const TaskEnv& env,
                     std::optional<std::uint64_t> now_ms) {
    if (!state.registration.registered() || state.finish.in_flight() || state.heartbeat_in_flight) return;
    const auto age = heartbeat_age_ms(now_ms, state.last_sdk_heartbeat_ms);
    state.heartbeat_in_flight = true;
    spawn_reporter_task(env, heartbeat_task(env.ingest, heartbeat_body(run_id, age), env.results),
                        [](std::string what) -> ReporterTaskResult {
                            // Uses the same result type as a refused post, so this path too ends
                            // in apply_heartbeat_failed, which clears the flag.
                            return task_result::HeartbeatFailed{std::move(what)};
                        });
}

void apply_heartbeat_succeeded(RunState& state) { state.heartbeat_in_flight = false; }

void apply_heartbeat_failed(const task_result::HeartbeatFailed& r, TaskResultContext& ctx,
                            RunState& state) {
    log::warn(kReporterLog, "Heartbeat failed for {}: {}", ctx.run_id, r.message);
    append_error_log(ctx.run_dir, "heartbeat failed: " + r.message);
    state.heartbeat_in_flight = false;
    record_run_warning(ctx.run_dir, ctx.run_id, state, "error", "heartbeat failed: " + r.message);
}

}  // namespace velmora
