// The `sync` handler. Syncing itself is not part of this build yet; the
// usage rule (a path or --all) already holds.
#include "main/handlers.hpp"

#include <cstdio>

#include "main/exit_process.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_sync_command(SyncArgs args) {
    if (!args.path && !args.all) {
        std::fputs("Usage: velmora sync <PATH> or velmora sync --all\n", stderr);
        exit_process(1);
    }
    co_return Error::msg("The sync command is not available in this build");
}

}  // namespace velmora
