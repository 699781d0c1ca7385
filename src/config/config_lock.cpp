/*
 * Opens a lock file beside the configuration file, blocks in flock until it holds the lock, and
 * gives the descriptor to an object whose destructor closes it.
 */
#include "config/config_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/lock_file.hpp"

namespace velmora {

Result<ConfigLock> ConfigLock::acquire(const HeldFolder& folder, const std::filesystem::path& config_name) {
    std::filesystem::path lock_name = config_name;
    // += appends to the name itself, where / would add a path level: "a.toml" becomes
    // "a.toml.lock".
    lock_name += ".lock";
    const std::filesystem::path lock_path = folder / lock_name;
    auto opened = open_lock_file(folder, lock_name);
    if (!opened) {
        if (!opened.error().is_os()) return std::move(opened).take_error();
        return opened.error().context(fmt::format("Failed to open lock file {}", lock_path.string()));
    }
    const int fd = *opened;
    // A signal can interrupt the wait with EINTR, which is no failure, so it waits again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // The error is captured before close, which may overwrite errno.
        Error err = Error::last_os().context(fmt::format("Failed to lock {}", lock_path.string()));
        ::close(fd);
        return err;
    }
    return ConfigLock(fd);
}

ConfigLock::~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace velmora
