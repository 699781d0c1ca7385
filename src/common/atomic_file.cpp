#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path tmp = atomic_temp_path(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os();
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = n < 0 ? Error::last_os() : Error::os(EIO);
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        p += n;
        left -= std::size_t(n);
    }
    if (::close(fd) != 0) {
        Error e = Error::last_os();
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::last_os();
    return ok_status();
}

}  // namespace velmora
