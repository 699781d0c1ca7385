// The `sync` handler. Syncing itself is not part of this build yet; the
// logger and the usage rule (a path or --all) already hold.
#include "main/handlers.hpp"

#include <cstdio>

#include "common/log_setup.hpp"
#include "main/exit_process.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_sync_command(SyncArgs args) {
    log::install_stdout_logger("info");
    if (!args.path && !args.all) {
        std::fputs("Usage: velmora sync <PATH> or velmora sync --all\n", stderr);
        exit_process(1);
    }
    co_return Error::msg("The sync command is not available in this build");
}

}  // namespace velmora
