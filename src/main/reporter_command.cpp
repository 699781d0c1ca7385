// The `reporter` handler: sets up the run's debug.log as the process's log,
// resolves the run's settings and runs the reporter to its end.
#include "cli/handlers.hpp"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "common/log_setup.hpp"
#include "common/file_error.hpp"
#include "common/fixed_name_file.hpp"
#include "config/reporter_settings.hpp"
#include "reporter/reporter.hpp"
#include "sync_state/run_id.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_reporter_command(ReporterArgs args) {
    // The run id names the log and socket files: refuse a malformed one
    // before anything is created.
    if (auto ok = validate_run_id(args.run_id); !ok) co_return ok;

    std::filesystem::path logs = std::filesystem::path(args.run_dir) / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    if (ec) co_return file_error(Error::os(ec.value()), "create", logs.string());

    // Appended to, never truncated: reporters of the same run share one log.
    const std::filesystem::path debug_log = logs / "debug.log";
    auto fd = open_fixed_name(debug_log, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) co_return file_error(fd.error(), "open", debug_log.string());
    log::install_file_logger(*fd, "info");

    auto settings = resolve_reporter_settings(args.run_dir, args.run_id);
    if (!settings) co_return settings.error();
    co_return co_await run_reporter(std::move(*settings));
}

}  // namespace velmora
