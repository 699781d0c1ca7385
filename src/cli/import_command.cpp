// The `import` handler: installs the command's logging and hands the chosen
// subcommand to the import.
#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/handlers.hpp"
#include "common/log_setup.hpp"
#include "import_wandb/import_command.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_import_command(ImportArgs args) {
    log::install_stdout_logger("error");
    ImportWandbArgs wandb = std::get<ImportWandbArgs>(std::move(args.command));
    // One strand for the command's own steps, so that a request completing
    // on another runtime thread never resumes it while it is still suspending.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, import_wandb_command(std::move(wandb)), boost::asio::use_awaitable);
}

}  // namespace velmora
