#include "common/fixed_name_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_error.hpp"

namespace velmora {

namespace {

constexpr const char* kPlantedLink = "it is a symbolic link";
constexpr const char* kPlantedNotRegular = "not a regular file";

std::optional<std::string> planted_kind(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
    return S_ISLNK(st.st_mode) ? kPlantedLink : kPlantedNotRegular;
}

Error refused_at_name(const std::filesystem::path& path, const std::string& reason) {
    return Error::msg("Failed to open " + path.string() + ": " + reason);
}

// Why an open failed: a planted link or a FIFO without a reader shows up as
// ELOOP or ENXIO, which say nothing to whoever reads the error, so the name
// is looked at again to say what is there.
Error fixed_name_open_failure(const std::filesystem::path& path, int err) {
    if (err == ELOOP || err == ENXIO)
        if (auto reason = planted_at(path)) return refused_at_name(path, *reason);
    return Error::os(err);
}

Result<std::string> read_and_close(Result<int> opened) {
    if (!opened) return std::move(opened).take_error();
    auto data = read_to_end(*opened);
    ::close(*opened);
    return data;
}

}  // namespace

Result<int> keep_regular_file(int fd, const std::filesystem::path& shown, int flags) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? Error::os(EISDIR) : refused_at_name(shown, kPlantedNotRegular);
    }
    // Regular files ignore the flag; cleared all the same so that no reader
    // or writer ever sees EAGAIN.
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0 && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

Result<int> open_fixed_name(const std::filesystem::path& path, int flags, mode_t mode, FinalLink final_link) {
    int open_flags = flags | O_CLOEXEC | O_NONBLOCK;
    if (final_link == FinalLink::Refuse) open_flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), open_flags, mode);
    if (fd < 0) return fixed_name_open_failure(path, errno);
    return keep_regular_file(fd, path, flags);
}

Result<int> open_fixed_name(const HeldFolder& folder, const std::filesystem::path& relative, int flags,
                            mode_t mode) {
    auto fd = folder.open_file_below(relative, flags | O_NONBLOCK, mode);
    if (!fd) {
        const auto code = fd.error().os_code();
        if (code && (*code == ELOOP || *code == ENXIO))
            if (auto planted = planted_at(folder, relative)) return std::move(*planted);
        return std::move(fd).take_error();
    }
    return keep_regular_file(*fd, folder / relative, flags);
}

Result<int> open_regular_file_inside(const HeldFolder& folder, const std::filesystem::path& relative) {
    // The caller names the file in its own words: the refusals are bare.
    auto fd = folder.open_file_inside(relative, O_RDONLY | O_NONBLOCK);
    if (!fd && !fd.error().is_os()) return Error::msg("it leads outside " + folder.path().string());
    if (!fd) return std::move(fd).take_error();
    auto kept = keep_regular_file(*fd, folder / relative, O_RDONLY);
    if (!kept && !kept.error().is_os()) return Error::msg(kPlantedNotRegular);
    return kept;
}

Result<struct stat> stat_file_inside(const HeldFolder& folder, const std::filesystem::path& relative) {
    auto fd = folder.open_file_inside(relative, O_PATH);
    if (!fd) return std::move(fd).take_error();
    struct stat st {};
    const int got = ::fstat(*fd, &st);
    const int err = errno;
    ::close(*fd);
    if (got != 0) return Error::os(err);
    // Where no link can be judged to stay inside, a path-only open hands
    // back the link itself, which is followed no more than a read would be.
    if (S_ISLNK(st.st_mode)) return Error::os(ELOOP);
    return st;
}

std::optional<std::string> planted_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return planted_kind(st);
}

std::optional<Error> planted_at(const HeldFolder& folder, const std::filesystem::path& relative) {
    auto below = folder.open_below(relative.parent_path());
    if (!below) {
        // Nothing there yet is not a plant; anything else in the way is.
        const auto code = below.error().os_code();
        if (code && *code == ENOENT) return std::nullopt;
        return std::move(below).take_error();
    }
    if (auto kind = planted_in(*below, relative.filename())) return refused_at_name(folder / relative, *kind);
    return std::nullopt;
}

std::optional<std::string> planted_in(const HeldFolder& folder, const std::filesystem::path& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return planted_kind(st);
}

std::optional<struct stat> stat_fixed_name(const HeldFolder& folder, const std::filesystem::path& relative) {
    auto below = folder.open_below(relative.parent_path());
    if (!below) return std::nullopt;
    struct stat st {};
    if (::fstatat(below->fd(), relative.filename().c_str(), &st, 0) != 0) return std::nullopt;
    return st;
}

namespace {

// Linux 6.6 and later take the flag in the call itself; glibc's own
// fchmodat emulates it through /proc on older kernels, and both refuse a
// link with EOPNOTSUPP.
constexpr long kFchmodat2 = 452;

int change_mode_nofollow(int dirfd, const char* name, mode_t mode) {
    if (::syscall(kFchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return -1;
    return ::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Status set_fixed_name_mode(const HeldFolder& folder, const std::filesystem::path& relative, mode_t mode) {
    const std::filesystem::path shown = folder / relative;
    auto below = folder.open_below(relative.parent_path());
    if (!below) return file_error(below.error(), "set the mode of", shown.string());
    const std::filesystem::path name = relative.filename();
    if (change_mode_nofollow(below->fd(), name.c_str(), mode) == 0) return ok_status();
    const int err = errno;
    struct stat st {};
    if (err == EOPNOTSUPP && ::fstatat(below->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return Error::msg("Failed to set the mode of " + shown.string() + ": " + kPlantedLink);
    return file_error(Error::os(err), "set the mode of", shown.string());
}

Result<std::string> read_to_end(int fd) {
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(std::size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::last_os();
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    return data;
}

Result<std::string> read_fixed_name_file(const std::filesystem::path& path) {
    return read_and_close(open_fixed_name(path, O_RDONLY));
}

Result<std::string> read_fixed_name_file(const HeldFolder& folder, const std::filesystem::path& relative) {
    return read_and_close(open_fixed_name(folder, relative, O_RDONLY));
}

}  // namespace velmora
