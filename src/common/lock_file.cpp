#include "common/lock_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/file_owner.hpp"

namespace velmora {

namespace {

constexpr mode_t kLockFileMode = 0600;

Status own_lock_file(const HeldFolder& folder, const std::filesystem::path& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::last_os();
    const uid_t me = ::geteuid();
    if (me == 0) {
        auto held = folder.stat();
        if (!held) return std::move(held).take_error();
        // Root's own folder (or one that shows as the overflow uid, as
        // root's do in a user namespace, and which no chown can reach)
        // keeps root's lock.
        if (st.st_uid == 0 && !owner_counts(held->st_uid) && ::fchown(fd, held->st_uid, held->st_gid) != 0)
            return Error::last_os();
    } else if (st.st_uid != me) {
        return Error::msg(
            fmt::format("{}: owned by another user (uid {})", path.string(), st.st_uid));
    }
    if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(fd, kLockFileMode) != 0) return Error::last_os();
    return ok_status();
}

}  // namespace

Result<int> open_lock_file(const HeldFolder& folder, const std::filesystem::path& name) {
    auto opened = folder.open_file(name, Open::ReadWrite | Open::Create | Open::RegularOnly, kLockFileMode);
    if (!opened) return opened;
    if (Status owned = own_lock_file(folder, folder / name, *opened); !owned) {
        ::close(*opened);
        return std::move(owned).take_error();
    }
    return opened;
}

}  // namespace velmora
