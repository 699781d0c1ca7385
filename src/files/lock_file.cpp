#include "files/lock_file.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

constexpr mode_t kLockFileMode = 0600;

}  // namespace

Result<int> open_lock_file(const HeldFolder& folder, const std::filesystem::path& name) {
    // Whose lock counts is judged as the lock opens (Open::MarkOrLock).
    // Only read: a lock is never written, and flock takes any descriptor.
    auto opened =
        folder.open_file(name, Open::Read | Open::Create | Open::RegularOnly | Open::MarkOrLock, kLockFileMode);
    if (!opened) return std::move(opened).take_error();
    const struct stat& st = opened->status();
    if (st.st_uid == 0 && judged_as_system_root()) {
        auto held = folder.stat();
        if (!held) return std::move(held).take_error();
        // Root's own folder keeps root's lock; in anyone else's, the lock
        // root made is handed to that folder's owner, who could otherwise
        // never take it.
        if (held->st_uid != 0 && ::fchown(opened->fd(), held->st_uid, held->st_gid) != 0) return Error::last_os();
    }
    if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(opened->fd(), kLockFileMode) != 0) return Error::last_os();
    return opened->release();
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldLock::~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<HeldLock>> HeldLock::try_take(const HeldFolder& folder, const std::filesystem::path& name) {
    auto fd = open_lock_file(folder, name);
    if (!fd) {
        if (!fd.error().is_os()) return std::move(fd).take_error();
        return fd.error().context("Failed to open " + (folder / name).string());
    }
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(*fd);
        if (err == EWOULDBLOCK) return std::optional<HeldLock>{};
        return Error::os(err).context("Failed to lock " + (folder / name).string());
    }
    return std::optional<HeldLock>(HeldLock(*fd));
}

}  // namespace velmora
