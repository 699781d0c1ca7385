#include "reporter/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velmora {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

Result<std::string> read_media_head(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below.
    Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        return Error::msg(
            fmt::format("Failed to open {}: {}", path.string(), Error::last_os().display()));
    }
    struct stat st{};
    if (fstat(file.fd, &st) != 0) {
        return Error::msg(
            fmt::format("Failed to open {}: {}", path.string(), Error::last_os().display()));
    }
    if (!S_ISREG(st.st_mode)) {
        return Error::msg(fmt::format("Failed to open {}: not a regular file", path.string()));
    }
    std::string head(kMediaHeadBytes, '\0');
    ssize_t n;
    do {
        n = read(file.fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return Error::msg(
            fmt::format("Failed to read {}: {}", path.string(), Error::last_os().display()));
    }
    head.resize(static_cast<std::size_t>(n));
    return head;
}

}  // namespace velmora
