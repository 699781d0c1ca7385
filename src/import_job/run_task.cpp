#include "import_job/run_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cloud/write_gate.hpp"
#include "net/http_client.hpp"
#include "logging/log.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kCleanupLabel = "Cleanup request";
constexpr std::string_view kWriteGateCancelled = "Write-gate wait cancelled";
constexpr std::string_view kRetryClearFailed = "Failed to clear previous partial import before retry";

Json cleanup_request_body(std::string_view external_id) {
    Json body = Json::object();
    body["run_id"] = external_id;
    return body;
}

// The run's own view for messages, requests and events.
struct RunScope {
    const JobResources& job;
    const DiscoveredRun& run;
    std::string name;
    std::string external_id;

    awaitable<void> event(std::string level, std::string message) const {
        Json id = Json::object();
        id["velmora_external_id"] = external_id;
        // A failed job event is ignored.
        (void)co_await post_import_job_event(job.control_plane, std::move(level), "run", run.source_project, name,
                                             std::move(message), build_run_event_data(run.source_project, id));
    }
    void axiom(std::string_view level, std::string message) const {
        push_axiom_event(job.axiom, level, message);
    }
};

// One clean-up request, behind the write gate. Cancelled while the gate is
// waited out (or right after the reply): `cancelled` ends the run.
awaitable<Result<std::optional<ImportRunOutcome>>> clear_run(const RunScope& s, std::string_view label,
                                                             ImportRunOutcome cancelled) {
    auto reply = co_await with_write_gate_retry(s.job.ingest, s.job.ingest.url("/ingest/run/cleanup"),
                                                cleanup_request_body(s.external_id), std::string(kCleanupLabel),
                                                &s.job.cancel_token);
    if (!reply.ok()) {
        std::string text = reply.error().display();
        if (text == kWriteGateCancelled) co_return std::optional(std::move(cancelled));
        co_return Error::msg(fmt::format("{}: {}", label, text));
    }
    auto deleted = parse_cleanup_response(*reply);
    if (!deleted.ok()) co_return Error::msg(fmt::format("{}: {}", label, deleted.error().display()));
    log_partial_import_cleanup(s.external_id, *deleted);
    co_return std::optional<ImportRunOutcome>();
}

// What the clean-up before a retried or replaced run leaves: the run's end
// (a cancellation), or the time after which a run an earlier job left
// unfinished is cleared once more, before anything of it is written.
struct PreCleanup {
    std::optional<ImportRunOutcome> outcome;
    std::optional<Clock::time_point> clear_again_at;
};

// Clears the run's previous import before it is written again. Cancelled
// while the write gate is waited out (or right after the reply): the
// previous import is still in place.
awaitable<Result<PreCleanup>> pre_cleanup(const RunScope& s) {
    const bool retry = s.run.retry_failed_import;
    std::string_view action = retry ? "clearing previous failed partial import before retry"
                                    : "clearing previous imported run before replacement";
    std::string_view label = retry ? kRetryClearFailed
                                   : "Failed to clear previous imported run before replacement";
    s.axiom("info", fmt::format("Run {}: {}", s.name, action));
    // A worker that died may have left an insert in flight, which the server
    // applies even so: end every statement under the run's id first (this
    // task has sent none yet). On one server with local tables nothing can
    // land after the clean-up then; elsewhere this proves nothing.
    const bool ended = co_await clickhouse_end_earlier_inserts(
        s.job.clickhouse, clickhouse_run_prefix(s.external_id),
        clickhouse_attempt_prefix(s.external_id, new_clickhouse_attempt_id()));
    // Unproven, a dead worker's insert started before this job's claim and
    // the server ends it, applied or not, within its bound (plus the
    // connect time and the commit after its last check of the time). A
    // clean-up sent later than that is the last one needed. Only a run an
    // earlier job left unfinished can have one: a completed import had no
    // insert left running.
    PreCleanup out;
    const auto ended_by = s.job.claimed_at + std::chrono::seconds(std::uint64_t(s.job.clickhouse.insert_seconds) +
                                                                  kClickHouseInsertMarginSeconds);
    if (retry && !ended && s.job.clock->now() < ended_by) out.clear_again_at = ended_by;
    auto cleared = co_await clear_run(
        s, label, ImportRunOutcome::cancelled_before_destructive_cleanup(s.run.replace_existing_import));
    if (!cleared.ok()) co_return std::move(cleared).take_error();
    out.outcome = std::move(*cleared);
    co_return out;
}

// Waits until `at` with the run's slot handed on, queues for a slot again
// and clears the run once more. A cancellation ends the wait or the queue
// at once; the run has been cleared once, so it ends cancelled with its
// durable clean-up.
awaitable<Result<std::optional<ImportRunOutcome>>> wait_then_clear_again(const RunScope& s, Clock::time_point at,
                                                                         SemaphorePermit& permit) {
    const JobResources& job = s.job;
    const auto left = std::chrono::ceil<std::chrono::seconds>(at - job.clock->now());
    std::string notice = fmt::format(
        "Run {}: waiting up to {} s for an earlier worker's insert to end before clearing it again", s.name,
        std::max<std::int64_t>(left.count(), 0));
    log::info(kImportJobLog, "{}", notice);
    co_await s.event("info", std::move(notice));
    permit.release();
    const bool waited = co_await job.clock->sleep(std::max(at - job.clock->now(), Clock::duration::zero()),
                                                  &job.cancel_token);
    if (!waited) co_return std::optional(ImportRunOutcome::cancelled());
    auto slot = co_await Semaphore::acquire_owned(job.run_slots, 1, &job.cancel_token);
    if (!slot) co_return std::optional(ImportRunOutcome::cancelled());
    permit = std::move(*slot);
    co_return co_await clear_run(s, kRetryClearFailed, ImportRunOutcome::cancelled());
}

// The immediate cleanup after a failed or cancelled run; a failure is a
// warning and an event, the durable request covers it.
awaitable<void> cleanup_now(const RunScope& s, std::string_view warning, std::string_view event_text) {
    auto cleaned = co_await request_import_run_cleanup(s.job.ingest, s.external_id);
    if (cleaned.ok()) co_return;
    std::string cause = cleaned.error().display();
    log::warn(kImportJobLog, "{}", fmt::format(fmt::runtime(warning), s.name, cause));
    co_await s.event("warning", fmt::format(fmt::runtime(event_text), cause));
}

// Acts on the outcome; true when a terminal status failed to persist.
awaitable<bool> settle(const RunScope& s, Result<ImportRunOutcome> outcome,
                       const std::optional<ImportRunProgress>& progress) {
    const JobResources& job = s.job;
    if (!outcome.ok()) {
        std::string e = outcome.error().display();
        log::warn(kImportJobLog, "run {} failed: {}", s.name, e);
        s.axiom("error", fmt::format("Run {}: failed: {}", s.name, e));
        bool not_persisted = false;
        auto enq = co_await enqueue_durable_run_cleanup(job.control_plane, s.run, s.external_id, "failed", e,
                                                        progress);
        if (!enq.ok()) {
            log::warn(kImportJobLog, "failed to mark failed run {} before scheduling cleanup: {}", s.name,
                      enq.error().display());
            not_persisted = true;
        }
        co_await cleanup_now(s, "cleanup after failed run {} also failed: {}", "Cleanup after failure failed: {}");
        co_await s.event("error", fmt::format("Import failed: {}", e));
        co_return not_persisted;
    }
    switch (outcome->kind) {
        case ImportRunOutcome::Kind::Completed:
            s.axiom("info", fmt::format("Run {}: completed", s.name));
            co_return false;
        case ImportRunOutcome::Kind::CompletedWithWarnings:
            log::warn(kImportJobLog, "run {} completed with post-import warnings", s.name);
            s.axiom("warn", fmt::format("Run {}: completed with warnings", s.name));
            co_return false;
        case ImportRunOutcome::Kind::TerminalStatusNotPersisted: {
            const std::string& e = outcome->error;
            log::warn(kImportJobLog, "run {} imported successfully but failed to persist terminal status: {}",
                      s.name, e);
            s.axiom("error",
                    fmt::format("Run {}: imported successfully but failed to persist terminal status: {}", s.name, e));
            co_await s.event("warning",
                             fmt::format("Imported successfully, but failed to persist terminal status: {}", e));
            co_return true;
        }
        case ImportRunOutcome::Kind::CancelledBeforeDestructiveCleanup: {
            s.axiom("info", fmt::format("Run {}: cancelled before destructive cleanup started", s.name));
            auto st = co_await persist_import_run_terminal_state(job.control_plane, s.run, s.external_id,
                                                                 "cancelled", std::nullopt, outcome->preserve,
                                                                 progress);
            if (st.ok()) co_return false;
            log::warn(kImportJobLog, "failed to mark pre-cleanup cancellation for run {}: {}", s.name,
                      st.error().display());
            co_return true;
        }
        case ImportRunOutcome::Kind::Cancelled: {
            s.axiom("info", fmt::format("Run {}: cancelled", s.name));
            bool not_persisted = false;
            auto enq = co_await enqueue_durable_run_cleanup(job.control_plane, s.run, s.external_id, "cancelled",
                                                            std::nullopt, progress);
            if (!enq.ok()) {
                log::warn(kImportJobLog, "failed to mark cancelled run {} before scheduling cleanup: {}", s.name,
                          enq.error().display());
                not_persisted = true;
            }
            co_await cleanup_now(s, "cleanup for cancelled run {} failed: {}", "Cleanup after cancellation failed: {}");
            co_return not_persisted;
        }
    }
    co_return false;
}

}  // namespace

void log_partial_import_cleanup(std::string_view external_id, bool deleted) {
    log::write(log::Level::Info, kImportJobLog,
               deleted ? "cleaned up partial import state" : "no partial import state found to clean up",
               {log::field("run_id", external_id)});
}

awaitable<Result<bool>> request_import_run_cleanup(IngestClient ingest, std::string external_id) {
    std::string url = ingest.url("/ingest/run/cleanup");
    auto reply = co_await post_once_with_retry(std::move(ingest), std::move(url), cleanup_request_body(external_id),
                                               std::string(kCleanupLabel));
    if (!reply.ok()) co_return std::move(reply).take_error();
    const HttpResponse& r = *reply;
    if (r.status == 503) co_return Error::msg("Cleanup request paused by write-gate");
    if (r.status < 200 || r.status > 299)
        co_return Error::msg(
            fmt::format("Cleanup request failed ({}): {}", status_text(r.status), r.quoted_text()));
    auto deleted = parse_cleanup_response(r);
    if (!deleted.ok()) co_return std::move(deleted).take_error();
    log_partial_import_cleanup(external_id, *deleted);
    co_return *deleted;
}

awaitable<Status> enqueue_durable_run_cleanup(ControlPlaneClient client, const DiscoveredRun& run,
                                              std::string external_id, std::string state,
                                              std::optional<std::string> error,
                                              std::optional<ImportRunProgress> progress) {
    auto st = co_await persist_import_run_terminal_state(client, run, external_id, std::move(state),
                                                         std::move(error), false, progress);
    if (!st.ok()) co_return st;
    auto enq = co_await call_unread_import_job_action(
        client, "enqueue-run-cleanup", build_run_cleanup_body(external_id, run.source_project, run.run.name), true);
    if (!enq.ok()) {
        std::string e = enq.error().display();
        log::warn(kImportJobLog, "failed to schedule durable cleanup for run {}: {}", run.run.name, e);
        Json id = Json::object();
        id["velmora_external_id"] = external_id;
        (void)co_await post_import_job_event(client, "warning", "run", run.source_project, run.run.name,
                                             fmt::format("Failed to schedule durable cleanup retry: {}", e),
                                             build_run_event_data(run.source_project, id));
    }
    co_return ok_status();
}

namespace {

struct SettledRun {
    bool not_persisted = false;
    // False only for a run cancelled before it started: it pushed nothing.
    bool flush_due = true;
};

// Everything of a run task but its Axiom flush.
awaitable<SettledRun> run_and_settle(const JobResources& job, const DiscoveredRun& run, SemaphorePermit& permit) {
    RunScope s{job, run, run.run.name, run.external_id};
    std::optional<ImportRunProgress> progress;
    if (job.cancel->load()) {
        auto st = co_await persist_import_run_terminal_state(job.control_plane, run, s.external_id, "cancelled",
                                                             std::nullopt, run.replace_existing_import,
                                                             std::nullopt);
        co_return SettledRun{!st.ok(), false};
    }
    s.axiom("info", fmt::format("Run {}: initializing", s.name));
    std::optional<Result<ImportRunOutcome>> outcome;
    if (run.retry_failed_import || run.replace_existing_import) {
        auto pre = co_await pre_cleanup(s);
        if (!pre.ok()) {
            outcome.emplace(std::move(pre).take_error());
        } else if (pre->outcome) {
            outcome.emplace(std::move(*pre->outcome));
        } else if (pre->clear_again_at) {
            auto again = co_await wait_then_clear_again(s, *pre->clear_again_at, permit);
            if (!again.ok())
                outcome.emplace(std::move(again).take_error());
            else if (*again)
                outcome.emplace(std::move(**again));
        }
    }
    if (!outcome) {
        auto imported = co_await import_wandb_run_into_platform(job, run, progress);
        outcome.emplace(std::move(imported));
    }
    co_return SettledRun{co_await settle(s, std::move(*outcome), progress), true};
}

}  // namespace

awaitable<Status> spawn_import_job_run(JobResources job, DiscoveredRun run, SemaphorePermit permit,
                                       std::shared_ptr<std::atomic<bool>> not_persisted) {
    SettledRun settled = co_await run_and_settle(job, run, permit);
    // The next run takes the slot at once: a slow or hung Axiom delays only
    // the job's end (its final flush waits for this one).
    permit.release();
    if (settled.not_persisted) not_persisted->store(true);
    if (settled.flush_due) start_axiom_flush(job.axiom, co_await boost::asio::this_coro::executor);
    co_return ok_status();
}

}  // namespace velmora
