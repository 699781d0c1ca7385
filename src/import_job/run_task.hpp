#pragma once
// The task of one planned run: it honours a cancellation seen before the
// run starts, clears a previous partial or replaced import (a partial one
// again, with its slot handed on meanwhile, once an insert a dead worker may
// have left in flight has surely ended, where the server cannot show that it
// has), runs the pipeline, and settles the outcome: the terminal status the pipeline did
// not persist, a durable cleanup request plus an immediate cleanup after a
// failure or cancellation, events, log lines and the Axiom flush.

#include <utility>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "import_job/pipeline.hpp"

namespace velmora {

// The task body: imports and settles one run with `permit` held (but for
// the wait above, after which it queues for a slot again); its Axiom
// flush then starts in the background, so the slot is never held for
// shipping logs. `not_persisted` is set when the run's terminal status did
// not reach the control plane.
boost::asio::awaitable<Status> spawn_import_job_run(JobResources job, DiscoveredRun run, SemaphorePermit permit,
                                                    std::shared_ptr<std::atomic<bool>> not_persisted);

// POSTs {"run_id"} to /ingest/run/cleanup once (no write-gate wait): the
// reply's deleted flag.
boost::asio::awaitable<Result<bool>> request_import_run_cleanup(IngestClient ingest, std::string external_id);

// Persists the terminal state, then asks the control plane for a durable
// cleanup (a failure of that is a warning and an event). Fails only when
// the terminal update failed.
boost::asio::awaitable<Status> enqueue_durable_run_cleanup(ControlPlaneClient client, const DiscoveredRun& run,
                                                           std::string external_id, std::string state,
                                                           std::optional<std::string> error,
                                                           std::optional<ImportRunProgress> progress);

void log_partial_import_cleanup(std::string_view external_id, bool deleted);

}  // namespace velmora
