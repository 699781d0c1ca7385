#pragma once
// Shared steps of the `get` and `export velmora` handlers.

#include "cli/get_output.hpp"
#include "cloud/read_api.hpp"
#include "common/result.hpp"

namespace velmora {

// The read client of the configured host; the settings' error (a missing
// API key) unchanged.
Result<ReadApiClient> read_api_client_from_config();

// Writes the data to standard output and the notices to standard error.
Status print_printed(const Printed& printed);

// Pretty JSON and a newline on standard output.
Status print_json_pretty(const Json& value);

// Parses one JSON document and prints it pretty.
Status print_as_json(std::string_view text);

}  // namespace velmora
