#include "import_wandb/history_part.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "common/read_file.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The scan and the readings run on different threads, and a path keeps its
// identity for the whole process: one table for all of them.
struct ScannedParts {
    std::mutex mu;
    std::map<std::string, FileIdentity> by_path;
};

ScannedParts& scanned_parts() {
    static ScannedParts parts;
    return parts;
}

std::optional<FileIdentity> scanned_identity(const fs::path& path) {
    ScannedParts& parts = scanned_parts();
    std::lock_guard lock(parts.mu);
    auto it = parts.by_path.find(path.native());
    if (it == parts.by_path.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

void remember_history_part(const fs::path& path, FileIdentity identity) {
    ScannedParts& parts = scanned_parts();
    std::lock_guard lock(parts.mu);
    parts.by_path.insert_or_assign(path.native(), identity);
}

Result<std::shared_ptr<formats::ByteSource>> open_history_part(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    // Compared on the open descriptor: what is read is what was checked,
    // whatever the path leads to a moment later.
    if (const auto expected = scanned_identity(path)) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            Error e = Error::last_os();
            ::close(fd);
            return e;
        }
        if (identity_of(st) != *expected) {
            ::close(fd);
            return Error::msg("the file was replaced after the scan (it is not the file the scan checked)");
        }
    }
    return formats::file_source(fd);
}

}  // namespace velmora
