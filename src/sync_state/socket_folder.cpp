/*
 * Removes what a reporter that has ended left of its socket: the folder `socket.path` names,
 * folders no file names, and the socket in the run folder itself. The two folder removals leave
 * the question of whether a folder is still in use to remove_abandoned_marked_folder, while the
 * run folder's socket is guarded by its lock file. Something still held is left alone and is not
 * an error.
 */
#include "sync_state/socket_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/open_path.hpp"
#include "files/marked_folder.hpp"

namespace velmora {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> remove_abandoned_socket_folder(const HeldFolder& run_dir) {
    using Removed = std::optional<fs::path>;
    const fs::path file_name{std::string(kSocketPathFile)};
    auto text = read_and_close(run_dir.open_file(file_name, Open::Read | Open::RegularOnly | Open::ActedOn));
    // A `socket.path` that is missing or cannot be read ends here with none, not with an error.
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
            // Only ENOENT proves the folder gone; after another error `socket.path` stays, as the
            // folder may still be there.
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
    // `socket.path` goes last: if the process dies before this, the next call still finds the
    // name, sees the folder gone and removes the file.
    if (Status removed = run_dir.remove(file_name); !removed && removed.error().os_code() != ENOENT)
        return removed.error().context("Failed to remove " + (run_dir / file_name).string());
    return Removed{folder};
}

namespace {

// The name mkdtemp gives a socket folder of the run: the prefix, then six
// characters.
bool socket_folder_of_run(std::string_view name, std::string_view prefix) {
    // For run 1a2b3c4d the prefix has 17 characters, so a matching name has exactly 23.
    return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

}  // namespace

SocketBases::SocketBases(std::vector<fs::path> bases) {
    for (fs::path& base : bases) bases_.push_back(Base{std::move(base), false, std::nullopt, {}});
}

SocketFolderSweep remove_unnamed_socket_folders(std::string_view run_id, SocketBases& bases) {
    SocketFolderSweep sweep;
    const std::string prefix = "velmora-" + std::string(run_id) + "-";
    for (SocketBases::Base& base : bases.bases_) {
        if (!base.listed) {
            // Set before the open, so a base that cannot be opened or listed is not tried again in
            // later sweeps.
            base.listed = true;
            auto parent = HeldFolder::open(base.path);
            if (!parent) continue;
            auto names = parent->list();
            if (!names) continue;
            for (std::string& name : *names)
                if (name.starts_with("velmora-")) base.names.push_back(std::move(name));
            base.folder = std::move(*parent);
        }
        if (!base.folder) continue;
        for (auto name = base.names.begin(); name != base.names.end();) {
            // Names of other runs stay in the list, as a later sweep with the same bases may be
            // for them.
            if (!socket_folder_of_run(*name, prefix)) {
                ++name;
                continue;
            }
            auto removed = remove_abandoned_marked_folder(*base.folder, *name);
            if (!removed) {
                sweep.failed.push_back(
                    removed.error().context("Failed to remove socket folder " + (base.path / *name).string()));
            } else if (*removed) {
                sweep.removed.push_back(base.path / *name);
                // The path is recorded before the erase, which destroys the name and returns the
                // next one; stepping on as well would skip an entry.
                name = base.names.erase(name);
                continue;
            }
            ++name;
        }
    }
    return sweep;
}

Result<std::optional<HeldLock>> try_lock_run_socket(const HeldFolder& run_dir) {
    return HeldLock::try_take(run_dir, std::string(kRunSocketLockFile));
}

Result<bool> remove_abandoned_run_socket(const HeldFolder& run_dir) {
    const fs::path name{std::string(kRunSocketFile)};
    // Nothing there: no lock file made for nothing.
    // Only the user's own socket is theirs to remove (a socket judged as a
    // mark: the user's own, whatever folder holds it).
    auto there = run_dir.stat(name, Open::MarkOrLock);
    if (!there || !S_ISSOCK(there->st_mode)) return false;
    // The lock is kept in a local until the function returns, so the second look and the removal
    // both happen under it.
    auto lock = try_lock_run_socket(run_dir);
    if (!lock) return std::move(lock).take_error();
    if (!*lock) return false;  // a reporter still holds it
    // Judged again under the lock: what stands there now is what goes.
    auto now = run_dir.stat(name, Open::MarkOrLock);
    if (!now || !S_ISSOCK(now->st_mode)) return false;
    if (Status removed = run_dir.remove(name); !removed) {
        // Someone else removed it first, so this call reports that it removed none.
        if (removed.error().os_code() == ENOENT) return false;
        return removed.error().context("Failed to remove " + (run_dir / name).string());
    }
    return true;
}

}  // namespace velmora
