// The `reporter` handler: sets up the run's debug.log as the process's log,
// resolves the run's settings and runs the reporter to its end.
#include "cli/handlers.hpp"

#include <fcntl.h>

#include <filesystem>

#include "common/log_setup.hpp"
#include "common/file_error.hpp"
#include "common/held_folder.hpp"
#include "config/reporter_settings.hpp"
#include "reporter/reporter.hpp"
#include "sync_state/run_id.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_reporter_command(ReporterArgs args) {
    // The run id names the log and socket files: refuse a malformed one
    // before anything is created.
    if (auto ok = validate_run_id(args.run_id); !ok) co_return ok;

    // The run folder is the SDK's choice and may be reached through links;
    // it is opened once, and everything below it is reached from there
    // without following one. A `logs` that is a link is refused as a planted
    // debug.log is: others may write in the run folder.
    const std::filesystem::path logs_path = std::filesystem::path(args.run_dir) / "logs";
    auto run_dir = HeldFolder::create(args.run_dir);
    if (!run_dir) co_return file_error(run_dir.error(), "create", logs_path.string());
    if (auto logs = run_dir->open_folder("logs", Open::Create); !logs) co_return file_error(logs.error(), "create", logs_path.string());

    // Appended to, never truncated: reporters of the same run share one log.
    auto fd = run_dir->open_file("logs/debug.log", Open::Write | Open::Append | Open::Create | Open::RegularOnly);
    if (!fd) co_return file_error(fd.error(), "open", (*run_dir / "logs/debug.log").string());
    log::install_file_logger(fd->release(), "info");

    auto settings = resolve_reporter_settings(args.run_dir, args.run_id);
    if (!settings) co_return settings.error();
    co_return co_await run_reporter(std::move(*run_dir), std::move(*settings));
}

}  // namespace velmora
