#pragma once
// `get incidents`: the command line's options handed to the incidents
// report, and its outcome turned into the exit status: 2 when incidents
// were printed, 0 when none, an error (status 1) otherwise.
//
// A template over the parsed options so that it stands apart from the
// `get` tree's own types: the `get incidents` handler calls
//   co_return co_await run_get_incidents_from(std::move(args));

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/value_enums.hpp"
#include "common/exit_process.hpp"
#include "common/result.hpp"
#include "watch/incidents.hpp"

namespace velmora {

// `Args` holds `project` and `status` (optional texts), `stalled_after`
// (seconds) and `format` (OutputFormat).
template <class Args>
boost::asio::awaitable<Status> run_get_incidents_from(Args args) {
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
