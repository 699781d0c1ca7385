#include "import_wandb/history_part.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/fixed_name_file.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

struct ScannedPart {
    HeldFolder run_folder;
    fs::path relative;
    FileIdentity identity;
};

// The scan and the readings run on different threads, and a path keeps its
// part for the whole process: one table for all of them.
struct ScannedParts {
    std::mutex mu;
    std::map<std::string, ScannedPart> by_path;
};

ScannedParts& scanned_parts() {
    static ScannedParts parts;
    return parts;
}

std::optional<ScannedPart> scanned_part(const fs::path& path) {
    ScannedParts& parts = scanned_parts();
    std::lock_guard lock(parts.mu);
    auto it = parts.by_path.find(path.native());
    if (it == parts.by_path.end()) return std::nullopt;
    return it->second;
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void remember_history_part(const fs::path& path, const HeldFolder& run_folder, const fs::path& relative,
                           FileIdentity identity) {
    ScannedParts& parts = scanned_parts();
    std::lock_guard lock(parts.mu);
    parts.by_path.insert_or_assign(path.native(), ScannedPart{run_folder, relative, identity});
}

Result<std::shared_ptr<formats::ByteSource>> open_history_part(const fs::path& path) {
    std::optional<ScannedPart> part = scanned_part(path);
    if (!part) {
        auto folder = HeldFolder::open(path.parent_path());
        if (!folder) return std::move(folder).take_error();
        part = ScannedPart{std::move(*folder), path.filename(), {}};
    }
    auto opened = open_regular_file_inside(part->run_folder, part->relative);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    // Compared on the open descriptor: what is read is what was checked,
    // whatever the path leads to a moment later.
    if (part->identity != FileIdentity{}) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            Error e = Error::last_os();
            ::close(fd);
            return e;
        }
        if (file_identity(st) != part->identity) {
            ::close(fd);
            return Error::msg("the file was replaced after the scan (it is not the file the scan checked)");
        }
    }
    return formats::file_source(fd);
}

}  // namespace velmora
