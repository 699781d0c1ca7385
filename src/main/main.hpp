#pragma once
// The spine of the process: the runtime, the main task that parses the
// command line and runs one command, and the mapping of its outcome to the
// exit status.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "common/result.hpp"

namespace velmora {

// Builds the runtime, runs the command and returns the process's exit status.
int main_entry(int argc, char** argv);

// The main task: parses argv (printing and exiting on help, version and
// usage errors) and awaits the chosen command's handler.
boost::asio::awaitable<Status> async_main(std::vector<std::string> argv);

// Moves the command's arguments into its handler and awaits it.
boost::asio::awaitable<Status> dispatch_command(Commands command);

// 0 on success; on an error writes "Error: " + its debug form to standard
// error and gives 1.
int report_main_result(const Status& outcome);

}  // namespace velmora
