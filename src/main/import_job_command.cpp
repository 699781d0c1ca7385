// The `import-job` handler: error reporting first (so that everything after
// can reach Sentry), then the job's logger, the scope tags, the executor
// key, and the job itself. The Sentry guard is released on every way out,
// waiting at most its shutdown time-out for queued events.
#include "cli/handlers.hpp"

#include <variant>

#include "logging/log_setup.hpp"
#include "sentry/sentry.hpp"
#include "import_job/executor.hpp"
#include "main/require_env_var.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_job_command(ImportJobArgs args) {
    const auto& wandb = std::get<ImportJobWandbArgs>(args.command);
    std::optional<sentry::SentryGuard> guard = sentry::init_error_reporting();
    log::install_job_logger(sentry::forwarding_layer());
    sentry::tag_scope("source", "modal-executor");
    sentry::tag_scope("job_id", wandb.job_id);
    auto api_key = require_env_var("VELMORA_IMPORT_EXECUTOR_API_KEY");
    if (!api_key) {
        guard.reset();
        co_return std::move(api_key).take_error();
    }
    Status outcome = co_await run_import_job(wandb.host, wandb.job_id, std::move(*api_key));
    guard.reset();
    co_return outcome;
}

}  // namespace velmora
