// The `import` handler: installs the command's logging, hands the chosen
// subcommand to the import and turns a cancelled import into its status.
#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include "cli/handlers.hpp"
#include "basics/exit_process.hpp"
#include "logging/log_setup.hpp"
#include "import_wandb/import_command.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_command(ImportArgs args) {
    log::install_stdout_logger("error");
    ImportWandbArgs wandb = std::get<ImportWandbArgs>(std::move(args.command));
    Result<ImportWandbEnd> end = co_await import_wandb_command(std::move(wandb));
    if (!end.ok()) co_return std::move(end).take_error();
    if (*end == ImportWandbEnd::Cancelled) exit_process(kImportCancelledStatus);
    co_return ok_status();
}

}  // namespace velmora
