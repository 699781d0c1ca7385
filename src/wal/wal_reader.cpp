#include "wal/wal_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"

namespace velmora {

namespace {

std::uint32_t read_be32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    std::string data;
    struct stat st {};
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

}  // namespace

std::uint64_t whole_records_end(std::string_view bytes) {
    std::uint64_t off = 0;
    while (bytes.size() - off >= 4) {
        std::uint64_t n = read_be32(bytes.data() + off);
        if (n > bytes.size() - off - 4) break;
        off += 4 + n;
    }
    return off;
}

Result<std::vector<std::string>> read_wal_records(const std::filesystem::path& path) {
    auto data = read_whole_file(path);
    if (!data) return data.error();
    const std::string& bytes = *data;
    std::vector<std::string> records;
    std::size_t off = 0;
    while (bytes.size() - off >= 4) {
        std::size_t n = read_be32(bytes.data() + off);
        if (n > bytes.size() - off - 4) {
            log::warn("velmora::wal", "WAL {}: truncated record at offset {}, skipping",
                      path.string(), off + 4);
            break;
        }
        records.emplace_back(bytes.data() + off + 4, n);
        off += 4 + n;
    }
    return records;
}

}  // namespace velmora
