#pragma once
// History parts a test names by their paths, as a scan would hand them on:
// each reached from its folder, held, and checked to be the file found here.

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "files/held_folder.hpp"
#include "import_wandb/history_part.hpp"

namespace velmora::testing {

// A part at `path`, reached from the nearest folder on its path that is
// there: one that is not there fails at its reading, with the system's
// reason.
inline HistoryPart history_part_at(const std::filesystem::path& path) {
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    std::filesystem::path folder = absolute.parent_path();
    std::filesystem::path relative = absolute.filename();
    for (;;) {
        if (auto held = HeldFolder::open(folder)) {
            HistoryPart part{path, std::move(*held), relative, {}};
            if (auto st = part.folder.stat(relative, Open::LastLinkFollowed)) part.identity = file_identity(*st);
            return part;
        }
        if (folder == folder.root_path()) return HistoryPart{path, {}, relative, {}};
        relative = folder.filename() / relative;
        folder = folder.parent_path();
    }
}

inline std::vector<HistoryPart> history_parts(const std::vector<std::filesystem::path>& paths) {
    std::vector<HistoryPart> parts;
    for (const auto& path : paths) parts.push_back(history_part_at(path));
    return parts;
}

// The paths of parts, as messages name them.
inline std::vector<std::filesystem::path> part_paths_of(const std::vector<HistoryPart>& parts) {
    std::vector<std::filesystem::path> paths;
    for (const HistoryPart& part : parts) paths.push_back(part.path);
    return paths;
}

}  // namespace velmora::testing
