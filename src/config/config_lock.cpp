#include "config/config_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fixed_name_file.hpp"

namespace velmora {

Result<ConfigLock> ConfigLock::acquire(const std::filesystem::path& config_file) {
    std::filesystem::path lock_path = config_file;
    lock_path += ".lock";
    auto opened = open_fixed_name(lock_path, O_RDWR | O_CREAT, 0600);
    if (!opened) {
        if (!opened.error().is_os()) return std::move(opened).take_error();
        return opened.error().context(fmt::format("Failed to open lock file {}", lock_path.string()));
    }
    const int fd = *opened;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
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
