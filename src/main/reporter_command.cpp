// The `reporter` handler: sets up the run's debug.log as the process's log,
// then hands over to the run reporter (not part of this build yet).
#include "main/handlers.hpp"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "common/log_setup.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_reporter_command(ReporterArgs args) {
    std::filesystem::path logs = std::filesystem::path(args.run_dir) / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    if (ec) co_return Error::os(ec.value());

    // Appended to, never truncated: reporters of the same run share one log.
    int fd = ::open((logs / "debug.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) co_return Error::last_os();
    log::install_file_logger(fd, "info");

    co_return Error::msg("The reporter command is not available in this build");
}

}  // namespace velmora
