// `export wandb` mirrors W&B runs; until that exporter is part of this build
// the command says so instead of doing nothing.
#include "cli/handlers.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_export_wandb_command(ExportWandbArgs) {
    co_return Error::msg("The export wandb command is not available in this build");
}

}  // namespace velmora
