#pragma once
// Shared steps of the `get` and `export velmora` handlers.

#include "cli/get_output.hpp"
#include "cloud/metric_queries.hpp"
#include "cloud/read_api.hpp"
#include "basics/result.hpp"

namespace velmora {

// The read client of the configured host; the settings' error (a missing
// API key) unchanged.
Result<ReadApiClient> read_api_client_from_config();

// The output of a query to `target` as PendingOutput places it: "-" is
// standard output; a regular file (or none) is filled as the reply arrives,
// beside the target, and renamed into place with the notice "Wrote N bytes
// to PATH"; anything else (a FIFO, a device) gets the bytes once they are
// complete. A failed query leaves no file behind and the target untouched;
// memory holds a page of rows at most, whatever the size of the data.
boost::asio::awaitable<Status> save_metrics_query(const ReadApiClient& client, MetricsQuery query, std::string target,
                                                  JsonLayout layout = JsonLayout::Compact);

// Writes the data to standard output and the notices to standard error.
Status print_printed(const Printed& printed);

}  // namespace velmora
