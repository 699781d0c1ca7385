// The `reporter` handler: sets up the run's debug.log as the process's log,
// resolves the run's settings and runs the reporter to its end.
#include "cli/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "logging/log_setup.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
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
    // debug.log is: others may write in the run folder. `logs` and the log
    // are the run's files, which no one else may write: lines of theirs
    // would read as the reporter's own.
    const std::filesystem::path logs_path = std::filesystem::path(args.run_dir) / "logs";
    auto run_dir = HeldFolder::create(args.run_dir);
    if (!run_dir) co_return file_error(run_dir.error(), "create", logs_path.string());
    constexpr Open kLogsFolder = Open::Create | Open::OwnerWritesOnly;
    auto logs = run_dir->open_folder("logs", kLogsFolder);
    if (!logs) co_return file_error(logs.error(), "create", logs_path.string());

    // Appended to, never truncated: reporters of the same run share one log.
    constexpr Open kDebugLog = Open::Write | Open::Append | Open::Create | Open::RegularOnly | Open::OwnerWritesOnly;
    auto fd = run_dir->open_file("logs/debug.log", kDebugLog);
    if (!fd) co_return file_error(fd.error(), "open", (*run_dir / "logs/debug.log").string());
    // Set back as they were opened, before there was a log to say where
    // that failed: where others may still write either, it is opened so
    // again once the log is there to say it.
    const auto others_write = [](const Result<struct stat>& st) {
        return st && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    };
    struct stat log_now {};
    const bool not_set_back =
        others_write(logs->stat()) || (::fstat(fd->fd(), &log_now) == 0 && others_write(log_now));
    log::install_file_logger(fd->release(), "info");
    if (not_set_back) {
        (void)run_dir->open_folder("logs", kLogsFolder);
        (void)run_dir->open_file("logs/debug.log", kDebugLog);
    }

    auto settings = resolve_reporter_settings(args.run_dir, args.run_id);
    if (!settings) co_return settings.error();
    co_return co_await run_reporter(std::move(*run_dir), std::move(*settings));
}

}  // namespace velmora
