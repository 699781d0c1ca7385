/*
 * Takes an exclusive flock on a file in the run directory and ties it to a move-only object owning
 * the descriptor, so the lock lasts as long as that object.
 */
#include "sync/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/lock_file.hpp"

namespace velmora {

// The source is left with -1, or its destructor would close the descriptor and release the lock
// the new object holds.
RunDirLock::RunDirLock(RunDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunDirLock& RunDirLock::operator=(RunDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RunDirLock::~RunDirLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<RunDirLock>> RunDirLock::try_acquire(const HeldFolder& run_dir) {
    auto path = run_dir / kSyncLockFileName;
    auto opened = open_lock_file(run_dir, kSyncLockFileName);
    if (!opened) {
        if (!opened.error().is_os()) return std::move(opened).take_error();
        return opened.error().context("Failed to open sync lock " + path.string());
    }
    const int fd = *opened;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        // Held elsewhere is an empty optional, not an error, so callers can tell a busy run from a
        // failure.
        if (err == EWOULDBLOCK) return std::optional<RunDirLock>{};
        return Error::os(err).context("Failed to lock " + path.string());
    }
    return std::optional<RunDirLock>(RunDirLock(fd));
}

}  // namespace velmora
