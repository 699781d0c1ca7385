// The `import-job` handler: installs the job's logger, checks what the job
// needs from the environment, then hands over to the job executor (not part
// of this build yet).
#include "cli/handlers.hpp"

#include "common/log_setup.hpp"
#include "main/require_env_var.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_job_command(ImportJobArgs args) {
    // Error reporting attaches here as the forwarding layer once it exists.
    log::install_job_logger(nullptr);
    auto api_key = require_env_var("VELMORA_IMPORT_EXECUTOR_API_KEY");
    if (!api_key) co_return std::move(api_key).take_error();
    co_return Error::msg("The import-job command is not available in this build");
}

}  // namespace velmora
