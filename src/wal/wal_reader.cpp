#include "wal/wal_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/atomic_file.hpp"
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

std::optional<std::uint64_t> wal_resync_offset(std::string_view bytes, std::uint64_t damaged,
                                               const WalRecordCheck& check) {
    const std::uint64_t size = bytes.size();
    if (!check || damaged >= size) return std::nullopt;
    // ends[p]: a chain of whole records from p ends exactly at the end of
    // the file; filled from the back, so each offset is looked at once.
    std::vector<char> ends(size - damaged + 1, 0);
    ends[size - damaged] = 1;
    for (std::uint64_t p = size; p-- > damaged + 1;) {
        if (size - p < 4) continue;
        const std::uint64_t next = p + 4 + read_be32(bytes.data() + p);
        if (next <= size && ends[next - damaged]) ends[p - damaged] = 1;
    }
    for (std::uint64_t p = damaged + 1; p + 4 <= size; ++p) {
        if (!ends[p - damaged]) continue;
        const std::uint32_t n = read_be32(bytes.data() + p);
        if (check(bytes.substr(p + 4, n))) return p;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> read_wal_records(const std::filesystem::path& path,
                                                  const WalRecordCheck& check) {
    auto data = read_whole_file(path);
    if (!data) return data.error().at_path(path.string());
    const std::string& bytes = *data;
    std::vector<std::string> records;
    std::size_t off = 0;
    while (bytes.size() - off >= 4) {
        std::size_t n = read_be32(bytes.data() + off);
        if (n > bytes.size() - off - 4) {
            auto resume = wal_resync_offset(bytes, off, check);
            if (!resume) {
                log::warn("velmora::wal", "WAL {}: truncated record at offset {}, skipping",
                          path.string(), off + 4);
                break;
            }
            // Damage in the middle: the bytes are kept, never dropped unseen.
            auto aside = path;
            aside += fmt::format(".corrupt-{}", off);
            const std::string_view damaged(bytes.data() + off, *resume - off);
            auto kept = write_file_atomically(aside, damaged);
            log::warn("velmora::wal", "WAL {}: corruption: {} unreadable bytes at offset {} {}; reading on at offset {}",
                      path.string(), damaged.size(), off,
                      kept ? fmt::format("kept in {}", aside.string())
                           : fmt::format("could not be kept ({})", kept.error().display()),
                      *resume);
            off = *resume;
            continue;
        }
        records.emplace_back(bytes.data() + off + 4, n);
        off += 4 + n;
    }
    return records;
}

}  // namespace velmora
