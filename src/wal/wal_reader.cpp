#include "wal/wal_reader.hpp"

#include "common/log.hpp"
#include "common/read_file.hpp"

namespace velmora {

namespace {

std::uint32_t read_be32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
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
