#pragma once
// The one table of commands: for each, its handler and what it asks of the
// process (where its task runs, the allocator's limits). Main parses the
// command line, looks the command up here and applies its settings before
// the runtime and the handler start.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "basics/result.hpp"
#include "main/runtime.hpp"

namespace velmora {

// A command ready to run: its settings and its handler, not yet started.
struct CommandPlan {
    ProcessSettings settings;
    boost::asio::awaitable<Status> task;
};

// Moves the command's arguments into its handler.
CommandPlan plan_command(Commands command);

}  // namespace velmora
