// Placeholder until the run reporter lands: says so rather than pretending
// to report anything.
#include "main/handlers.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_reporter_command(ReporterArgs args) {
    co_return Error::msg("The reporter command is not available in this build");
}

}  // namespace velmora
