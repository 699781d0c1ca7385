#include "import_job/executor.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "logging/log.hpp"
#include "secrets/secret_redaction.hpp"
#include "async/signals.hpp"
#include "async/task_set.hpp"
#include "net/url_policy.hpp"
#include "import_job/discovery.hpp"
#include "import_job/heartbeat.hpp"
#include "import_job/run_task.hpp"

namespace velmora {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kIngestMode = "direct-clickhouse-rowbinary";

// The heartbeat, stopped at the end (and on any way out of the job).
struct BackgroundTasks {
    JobFlag stop_flag = new_job_flag();
    CancelToken abort;

    BackgroundTasks() = default;
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    ~BackgroundTasks() { stop(); }

    void stop() {
        stop_flag->store(true);
        abort.cancel();
    }
};

// The claim's two service URLs receive the executor key and the W&B key.
Status check_claimed_urls(const ClaimResponse& claim) {
    if (auto st = check_setting_url("Claimed ingest_base_url", claim.ingest_base_url, "the executor key"); !st.ok())
        return st;
    return check_setting_url("Claimed wandb_base_url", claim.connection.wandb_base_url, "the W&B key");
}

// The claim reply, its W&B key known to the redaction as soon as it is
// read: from then on anything may quote it (the claimed URLs' check, a reply
// to the failure report).
Result<ClaimResponse> read_claim(std::string_view body) {
    Result<ClaimResponse> claim = decode_claim_response(body);
    if (claim.ok()) remember_secret(claim->connection.wandb_api_key);
    return claim;
}

}  // namespace

awaitable<Status> run_import_job(std::string base_url, std::string job_id, std::string api_key) {
    auto ex = co_await boost::asio::this_coro::executor;
    // What workers killed before their end left on this machine's disk; a
    // large folder takes a while to remove, so off the runtime's threads.
    (void)co_await run_blocking([] { return remove_abandoned_job_temp_dirs(); });
    AxiomHandle axiom = axiom_sink_from_env(job_id);
    // Read now, though a fault in it is reported after the claim: the
    // password is known to the redaction before any service can echo it.
    auto ch_config = clickhouse_config_for_job(kClickHousePrefix);
    auto built = build_control_plane_client(base_url, job_id, std::move(api_key));
    if (!built.ok()) co_return std::move(built).take_error();
    ControlPlaneClient control_plane = std::move(*built);

    // Claim, never retried: a second claim could only be refused.
    auto claimed = co_await call_import_job_action<ClaimResponse>(control_plane, "claim", Json::object(), false,
                                                                 &read_claim);
    if (!claimed.ok()) {
        std::string e = claimed.error().display();
        if (e.find(kAlreadyClaimed) != std::string::npos) {
            log::warn(kImportJobLog, "duplicate executor startup for job {}: {}", job_id, e);
            push_axiom_event(axiom, "warn",
                             fmt::format("Duplicate executor startup ignored because another executor already "
                                         "claimed the job: {}",
                                         e));
            co_await flush_axiom_events(axiom);
            co_return ok_status();
        }
        push_axiom_event(axiom, "error", fmt::format("Failed to claim job: {}", e));
        co_await flush_axiom_events(axiom);
        (void)co_await report_import_job_failure(control_plane, e);
        co_return Error::msg(e);
    }
    ClaimResponse claim = std::move(*claimed);
    const Clock::time_point claimed_at = control_plane.clock->now();
    push_axiom_event(axiom, "info", "Job claimed");

    // Both keys stay home unless the claimed URLs may carry them.
    if (auto st = check_claimed_urls(claim); !st.ok()) {
        std::string e = st.error().display();
        (void)co_await report_import_job_failure(control_plane, e);
        co_return Error::msg(e);
    }

    JobCancel cancel = new_job_cancel();
    // SIGTERM, what schedulers send a worker they stop, ends the job as a
    // cancellation request does: every run ends recorded, and the job with
    // `cancelled`. A second SIGTERM ends the process at once.
    SignalListener sigterm(SignalPlan{
                               .signals = {SIGTERM},
                               .on_first = [](int) {
                                   log::warn(kImportJobLog, "Received SIGTERM, cancelling the job gracefully...");
                               },
                               .exit_on_second = 1,
                           },
                           cancel.token);
    BackgroundTasks background;
    boost::asio::co_spawn(ex,
                          run_import_job_heartbeat(control_plane.with_cancel(background.abort),
                                                   background.stop_flag, cancel, axiom),
                          boost::asio::detached);

    const std::uint64_t run_concurrency = std::max<std::uint64_t>(claim.job.config.maxRunConcurrency, 1);
    auto run_slots = std::make_shared<Semaphore>(static_cast<std::size_t>(
        std::min<std::uint64_t>(run_concurrency, std::numeric_limits<std::size_t>::max())));
    JobResources job{
        .control_plane = control_plane,
        .ingest = new_ingest_client_with_timeout(claim.ingest_base_url, control_plane.api_key, 60, 64),
        .wandb = with_download_diagnostics(
            new_wandb_client(claim.connection.wandb_base_url, claim.connection.wandb_api_key),
            axiom_download_diagnostics(axiom)),
        .clickhouse = {},
        .config = claim.job.config,
        .cancel = cancel.flag,
        .cancel_token = cancel.token,
        .limits = new_import_job_limits(),
        .axiom = axiom,
        .temp_dir = nullptr,
        .clock = control_plane.clock,
        .claimed_at = claimed_at,
        .run_slots = run_slots,
    };
    job.config.entity = claim.connection.wandb_entity;

    auto fail_setup = [&](std::string e) -> awaitable<Status> {
        background.stop();
        (void)co_await report_import_job_failure(control_plane, e);
        co_return Error::msg(std::move(e));
    };
    if (!ch_config.ok()) co_return co_await fail_setup(ch_config.error().display());
    std::string database = ch_config->database;
    job.clickhouse = new_clickhouse_client(std::move(*ch_config), run_concurrency, claim.org_id);
    auto connectivity = co_await check_clickhouse_connectivity(job.clickhouse);
    if (!connectivity.ok()) co_return co_await fail_setup(connectivity.error().display());
    if (auto env = check_clickhouse_environment(claim.ingest_base_url, database); !env.ok())
        co_return co_await fail_setup(env.error().display());
    // Every temporary file of the job lives in one private folder, removed
    // at the end whatever happened.
    auto temp_dir = JobTempDir::create();
    if (!temp_dir.ok()) co_return co_await fail_setup(temp_dir.error().display());
    job.temp_dir = std::move(*temp_dir);
    struct RemoveAtEnd {
        JobTempDirHandle dir;
        ~RemoveAtEnd() { dir->remove(); }
    } remove_temp_dir{job.temp_dir};

    log::info(kImportJobLog, "wandb import job using ingest mode `{}`", kIngestMode);
    {
        Json data = Json::object();
        data["ingestMode"] = kIngestMode;
        data["clickhouseDatabase"] = database;
        (void)co_await post_import_job_event(control_plane, "info", "job", std::nullopt, std::nullopt,
                                             fmt::format("Using `{}` ingest mode", kIngestMode), std::move(data));
    }

    auto planned = co_await plan_import_job_runs(control_plane, job.wandb, job.config, cancel.flag);
    if (!planned.ok()) {
        std::string e = planned.error().display();
        push_axiom_event(axiom, "error", fmt::format("Run discovery failed: {}", e));
        co_await flush_axiom_events(axiom);
        co_return co_await fail_setup(e);
    }
    std::vector<DiscoveredRun> runs = std::move(*planned);
    push_axiom_event(axiom, "info", fmt::format("Discovered {} runs", runs.size()));

    auto not_persisted = std::make_shared<std::atomic<bool>>(false);
    {
        TaskSet tasks(ex);
        for (auto& run : runs) {
            auto permit = co_await Semaphore::acquire_owned(run_slots, 1);
            if (!permit) break;  // never closed; cannot happen
            tasks.spawn(spawn_import_job_run(job, std::move(run), std::move(*permit), not_persisted));
        }
        for (;;) {
            std::optional<Status> done = co_await tasks.join_next();
            if (!done) break;
            if (!done->ok()) {
                log::warn(kImportJobLog, "run task panicked: {}", done->error().display());
                not_persisted->store(true);
            }
        }
    }

    background.stop();
    if (cancel.raised()) {
        push_axiom_event(axiom, "info", "Job cancelled by user");
        (void)co_await report_import_job_end(control_plane, "cancelled", Json::object());
    } else if (not_persisted->load()) {
        push_axiom_event(axiom, "error", "Failed to persist terminal run status");
        (void)co_await report_import_job_failure(control_plane,
                                                 "Failed to persist terminal run status for one or more runs");
    } else {
        auto done = co_await report_import_job_end(control_plane, "complete", Json::object());
        if (!done.ok()) {
            std::string e = done.error().display();
            push_axiom_event(axiom, "error", fmt::format("Failed to complete job: {}", e));
            co_await final_axiom_flush(axiom);
            co_return Error::msg(e);
        }
        push_axiom_event(axiom, "info", "Job completed");
    }
    co_await final_axiom_flush(axiom);
    co_return ok_status();
}

}  // namespace velmora
