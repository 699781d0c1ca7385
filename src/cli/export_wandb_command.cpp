// `export wandb`: the command's logging (standard output, "error" unless
// VELMORA_LOG_FILTER says otherwise), then the export itself.
#include "cli/handlers.hpp"
#include "logging/log_setup.hpp"
#include "export_wandb/project_export.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_export_wandb_command(ExportWandbArgs args) {
    log::install_stdout_logger("error");
    co_return co_await run_wandb_export(std::move(args));
}

}  // namespace velmora
