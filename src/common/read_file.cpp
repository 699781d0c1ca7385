/*
 * Opens and reads files through POSIX calls, with failures returned as errors. open_regular_file
 * yields a descriptor the caller must close; read_whole_file uses it and closes it itself, while
 * read_at_most works on a descriptor the caller keeps.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

Result<int> open_regular_file(const std::filesystem::path& path) {
    // Opening a FIFO that has no writer would block without O_NONBLOCK. The type is then checked
    // on the descriptor, so the check concerns the very file that was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::last_os();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Taken before close, which may change errno.
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
        return Error::msg("not a regular file");
    }
    // Regular files ignore the flag; cleared all the same so that no reader
    // ever sees EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    std::string data;
    struct stat st {};
    // The size is only a hint for the buffer: the loop reads until end of file, so a file that
    // grows or reports size 0 is still read.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(std::size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = Error::last_os();
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    ::close(fd);
    return data;
}

// pread leaves the descriptor's own offset alone. Short reads are continued, so fewer than n bytes
// means end of file: asking for 100 at offset 50 of a 120-byte file gives 70.
Result<std::size_t> read_at_most(int fd, std::uint64_t offset, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error::last_os();
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace velmora
