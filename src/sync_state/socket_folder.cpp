#include "sync_state/socket_folder.hpp"

#include <cerrno>
#include <string>

#include "common/fixed_name_file.hpp"
#include "common/marked_folder.hpp"

namespace velmora {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> remove_abandoned_socket_folder(const HeldFolder& run_dir) {
    using Removed = std::optional<fs::path>;
    const fs::path file_name{std::string(kSocketPathFile)};
    auto text = read_and_close(run_dir.open_file(file_name, Open::Read | Open::RegularOnly));
    if (!text) return Removed{};
    const fs::path socket(*text);
    const fs::path folder = socket.parent_path();
    const fs::path name = folder.filename();
    // Only a folder of the name the reporter gives its socket folder.
    if (!socket.is_absolute() || !name.string().starts_with("velmora-")) return Removed{};
    auto parent = HeldFolder::open(folder.parent_path());
    bool gone = false;
    if (parent) {
        if (auto there = parent->stat(name); !there) {
            gone = there.error().os_code() == ENOENT;
        } else {
            auto removed = remove_abandoned_marked_folder(*parent, name);
            if (!removed) return removed.error().context("Failed to remove socket folder " + folder.string());
            if (!*removed) return Removed{};
            gone = true;
        }
    } else {
        gone = parent.error().os_code() == ENOENT;
    }
    if (!gone) return Removed{};
    if (Status removed = run_dir.remove(file_name); !removed && removed.error().os_code() != ENOENT)
        return removed.error().context("Failed to remove " + (run_dir / file_name).string());
    return Removed{folder};
}

}  // namespace velmora
