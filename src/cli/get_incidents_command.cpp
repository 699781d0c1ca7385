// `get incidents` reads the live run records; until that client is part of
// this build the command says so instead of doing nothing.
#include "cli/handlers.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_get_incidents_command(GetIncidentsArgs) {
    co_return Error::msg("The get incidents command is not available in this build");
}

}  // namespace velmora
