#include "common/fixed_name_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace velmora {

namespace {

Error refused_link(const std::filesystem::path& path) {
    return Error::msg("Failed to open " + path.string() + ": it is a symbolic link");
}

Error refused_kind(const std::filesystem::path& path) {
    return Error::msg("Failed to open " + path.string() + ": not a regular file");
}

// The refusal for what `st` describes, or nothing for a regular file.
std::optional<Error> refusal_for(const std::filesystem::path& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return refused_link(path);
    if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
    return refused_kind(path);
}

// Why an open failed: a planted link or a FIFO without a reader shows up as
// ELOOP or ENXIO, which say nothing to whoever reads the error, so the name
// is looked at again to say what is there.
Error open_failure(const std::filesystem::path& path, int err) {
    if (err == ELOOP || err == ENXIO) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            if (auto refused = refusal_for(path, st)) return *refused;
    }
    return Error::os(err);
}

}  // namespace

Result<int> open_fixed_name(const std::filesystem::path& path, int flags, mode_t mode, FinalLink final_link) {
    int open_flags = flags | O_CLOEXEC | O_NONBLOCK;
    if (final_link == FinalLink::Refuse) open_flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), open_flags, mode);
    if (fd < 0) return open_failure(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    if (auto refused = refusal_for(path, st)) {
        ::close(fd);
        return *refused;
    }
    // Regular files ignore the flag; cleared all the same so that no reader
    // or writer ever sees EAGAIN.
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0 && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

Status check_fixed_name(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok_status();
        return Error::last_os();
    }
    if (auto refused = refusal_for(path, st)) return *refused;
    return ok_status();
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
    auto opened = open_fixed_name(path, O_RDONLY);
    if (!opened) return std::move(opened).take_error();
    auto data = read_to_end(*opened);
    ::close(*opened);
    return data;
}

}  // namespace velmora
