#pragma once
// One entry point per command, declared here and defined in cli/ or, for
// the three long-running workers, in main/ (see ARCHITECTURE.md). Each
// takes its parsed arguments by value (the handler owns them) and returns
// the command outcome; `main` turns an error into the "Error: " line and
// status 1. A handler that needs a friendlier
// message prints it and ends the process itself with `exit_process`.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "basics/result.hpp"

namespace velmora {

// src/main/reporter_command.cpp
boost::asio::awaitable<Status> run_reporter_command(ReporterArgs args);
// src/main/sync_command.cpp
boost::asio::awaitable<Status> run_sync_command(SyncArgs args);
// src/cli/login_command.cpp
boost::asio::awaitable<Status> run_login_command(LoginArgs args);
// src/cli/logout_command.cpp
boost::asio::awaitable<Status> run_logout_command(LogoutArgs args);
// src/cli/verify_command.cpp
boost::asio::awaitable<Status> run_verify_command(VerifyArgs args);
// src/cli/get_command.cpp: every `get` subcommand but incidents
boost::asio::awaitable<Status> run_get_command(GetArgs args);
// src/cli/get_incidents_command.cpp
boost::asio::awaitable<Status> run_get_incidents_command(GetIncidentsArgs args);
// src/cli/export_command.cpp: `export velmora`, and the dispatch of `export wandb`
boost::asio::awaitable<Status> run_export_command(ExportArgs args);
// src/cli/export_wandb_command.cpp
boost::asio::awaitable<Status> run_export_wandb_command(ExportWandbArgs args);
// src/cli/import_command.cpp
boost::asio::awaitable<Status> run_import_command(ImportArgs args);
// src/cli/monitor_command.cpp
boost::asio::awaitable<Status> run_monitor_command(MonitorArgs args);
// src/main/import_job_command.cpp
boost::asio::awaitable<Status> run_import_job_command(ImportJobArgs args);

}  // namespace velmora
