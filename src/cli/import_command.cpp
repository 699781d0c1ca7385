// The `import` handler: installs the command's logging and hands the chosen
// subcommand to the import.
#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include "cli/handlers.hpp"
#include "common/log_setup.hpp"
#include "import_wandb/import_command.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_command(ImportArgs args) {
    log::install_stdout_logger("error");
    ImportWandbArgs wandb = std::get<ImportWandbArgs>(std::move(args.command));
    co_return co_await import_wandb_command(std::move(wandb));
}

}  // namespace velmora
