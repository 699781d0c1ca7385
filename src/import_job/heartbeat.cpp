/*
 * Posts a heartbeat after each wait and turns a cancellation request in a reply into the job-wide
 * cancel signal. The stop flag is read on both sides of the wait, so a stop raised during it sends
 * no further request. A failed request is reported and the loop goes on.
 */
#include "import_job/heartbeat.hpp"

#include "logging/log.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_job_heartbeat(ControlPlaneClient client, JobFlag stop, JobCancel cancel,
                                                        AxiomHandle axiom) {
    const CancelToken* abort = client.cancel_token();
    auto aborted = [abort] { return abort != nullptr && abort->cancelled(); };
    for (;;) {
        if (stop->load()) co_return ok_status();
        bool waited = co_await client.clock->sleep(kHeartbeatInterval, abort);
        if (!waited) co_return ok_status();
        if (stop->load()) co_return ok_status();
        auto reply = co_await call_import_job_action<HeartbeatResponse>(client, "heartbeat", Json::object(), true,
                                                                        &decode_heartbeat_response);
        // Tested before the reply is looked at, so a request cut short by the job's own shutdown
        // isn't reported as a failed heartbeat.
        if (aborted()) co_return ok_status();
        if (reply.ok()) {
            if (reply->cancelRequested) {
                cancel.raise();
                co_return ok_status();
            }
            continue;
        }
        const std::string text = reply.error().display();
        log::warn(kImportJobLog, "heartbeat failed: {}", text);
        push_axiom_event(axiom, "warn", fmt::format("Heartbeat failed: {}", text));
    }
}

}  // namespace velmora
