#include "config/config_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora {

Result<ConfigLock> ConfigLock::acquire(const std::filesystem::path& config_file) {
    std::filesystem::path lock_path = config_file;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::last_os().context(fmt::format("Failed to open lock file {}", lock_path.string()));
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
