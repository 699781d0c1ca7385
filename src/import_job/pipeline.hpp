#pragma once
// One W&B run of a job imported into the platform, from its registration
// to its terminal progress update: metadata, run init, config, history
// straight into ClickHouse, media through the ingest service, the finish
// event, the completion notes. Failures after the history and media are in
// place become warnings; the run then ends "completed_with_warnings".
// Marking a failed run and cleaning up after it are the run task's.

#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "async/cancel.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "export_wandb/client.hpp"
#include "import_job/axiom.hpp"
#include "import_job/client.hpp"
#include "import_job/discovered_run.hpp"
#include "import_job/history_transfer.hpp"
#include "import_job/job_temp_dir.hpp"
#include "import_job/job_flags.hpp"
#include "import_job/records.hpp"
#include "import_job/run_outcome.hpp"
#include "import_wandb/clickhouse_client.hpp"

namespace velmora {

// Everything the job shares with its run tasks. Each task holds its own
// copy: the clients' connection pools, the flags, the limiters, the Axiom
// buffer and the temporary folder are shared between copies.
struct JobResources {
    ControlPlaneClient control_plane;
    IngestClient ingest;
    WandbClient wandb;
    ClickHouseClient clickhouse;
    // Its entity is the claim's W&B entity.
    ClaimedJobConfig config;
    // Raised by the heartbeat on a cancellation request, never cleared.
    JobFlag cancel;
    // Fires once `cancel` is raised, for the waits that take a token.
    CancelToken cancel_token;
    ImportJobLimits limits;
    AxiomHandle axiom;
    // The job's private folder for temporary files.
    JobTempDirHandle temp_dir;
    // Retry waits and throttles; the real clock unless a test injects one.
    std::shared_ptr<Clock> clock;
    // When the claim was answered, on `clock`: an insert of a worker that
    // died before it had started by then, so the server has ended it by
    // this time plus its bound.
    Clock::time_point claimed_at{};
    // The job's run slots: a run that waits out such an insert hands its
    // slot on meanwhile and queues for one again after.
    std::shared_ptr<Semaphore> run_slots;
};

// The finish event of "/api/stop" for a finished, crashed, killed or
// failed W&B run with a known finish time; nothing otherwise.
std::optional<Json> build_finish_event_payload(std::string_view wandb_state, bool has_finished_at,
                                               std::int64_t finished_at_ms);

// heartbeatAt when it parses, else createdAt, as Unix milliseconds.
std::optional<std::int64_t> wandb_run_finished_at_ms(const WandbRun& run);

// Imports `run`; `last_progress` follows every progress change so the
// caller can report a cancelled or failed run's counters.
boost::asio::awaitable<Result<ImportRunOutcome>> import_wandb_run_into_platform(
    const JobResources& job, const DiscoveredRun& run, std::optional<ImportRunProgress>& last_progress);

}  // namespace velmora
