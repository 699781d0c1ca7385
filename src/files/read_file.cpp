/*
 * Opens regular files and reads them whole or piece by piece, handing the system's errors back as
 * results. read_whole_file closes the descriptor it opened, whether or not the read worked; a
 * caller of open_regular_file has to close its own.
 */
#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/open_path.hpp"

namespace velmora {

Result<int> open_regular_file(const std::filesystem::path& path) {
    auto opened = open_fixed_name(path, O_RDONLY, 0, FinalLink::Follow);
    // The caller names the file in its own words.
    if (!opened && !opened.error().is_os()) return Error::msg("not a regular file");
    return opened;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    auto data = read_to_end(*opened);
    ::close(*opened);
    return data;
}

Result<std::size_t> read_at_most(int fd, std::uint64_t offset, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's position alone. After a short read, `got` moves both the
        // buffer and the file offset on.
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error::last_os();
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace velmora
