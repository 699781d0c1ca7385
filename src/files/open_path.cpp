#include "files/open_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Hands back the descriptor `fd`, opened (with O_NONBLOCK) by `shown`, as
// open_fixed_name does: a regular file only, with blocking I/O; it is
// closed on any refusal.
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

}  // namespace

Result<int> open_fixed_name(const std::filesystem::path& path, int flags, mode_t mode, FinalLink final_link) {
    int open_flags = flags | O_CLOEXEC | O_NONBLOCK;
    if (final_link == FinalLink::Refuse) open_flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), open_flags, mode);
    if (fd < 0) return fixed_name_open_failure(path, errno);
    return keep_regular_file(fd, path, flags);
}

std::optional<std::string> planted_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return planted_kind(st);
}

Result<std::string> read_to_end(int fd) {
    struct stat st {};
    return read_to_end(fd, ::fstat(fd, &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size) : 0);
}

Result<std::string> read_to_end(int fd, std::size_t expected) {
    std::string data;
    data.reserve(expected);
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

Result<std::string> read_and_close(Result<int> opened) {
    if (!opened) return std::move(opened).take_error();
    auto data = read_to_end(*opened);
    ::close(*opened);
    return data;
}

}  // namespace velmora
