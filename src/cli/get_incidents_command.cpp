// `get incidents`: the command line's options handed to the incidents
// report, and its outcome turned into the exit status: 2 when incidents
// were printed, 0 when none, an error (status 1) otherwise.
#include "cli/handlers.hpp"

#include <utility>

#include "basics/exit_process.hpp"
#include "watch/incidents.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_get_incidents_command(GetIncidentsArgs args) {
    IncidentsOptions o;
    o.project = std::move(args.project);
    o.status = std::move(args.status);
    o.stalled_after_secs = args.stalled_after;
    o.format = args.format == OutputFormat::Json ? IncidentsOutput::Json : IncidentsOutput::Text;
    Result<bool> found = co_await run_get_incidents(std::move(o));
    if (!found) co_return std::move(found).take_error();
    if (*found) exit_process(2);
    co_return ok_status();
}

}  // namespace velmora
