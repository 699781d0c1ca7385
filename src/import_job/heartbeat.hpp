#pragma once
// The job's heartbeat: every 5 s (after each wait, so the spacing is 5 s
// plus the request) it posts "heartbeat"; a reply asking for cancellation
// raises the job's cancellation and ends the task. Failures are logged and
// shipped to Axiom, never more: a heartbeat cannot fail or cancel the job.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"
#include "import_job/axiom.hpp"
#include "import_job/client.hpp"
#include "import_job/job_flags.hpp"

namespace velmora {

inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);

// Runs until the stop flag is seen, a cancellation arrives, or the client's
// cancel token fires (the executor's abort: the task ends at once, also in
// the middle of a wait or a request). Always succeeds.
boost::asio::awaitable<Status> run_import_job_heartbeat(ControlPlaneClient client, JobFlag stop, JobCancel cancel,
                                                        AxiomHandle axiom);

}  // namespace velmora
