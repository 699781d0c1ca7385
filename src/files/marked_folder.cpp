#include "files/marked_folder.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora {

namespace fs = std::filesystem;

namespace {

const std::string kMarkName(kFolderMarkName);

bool lock_mark_now(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool is_gone(const Status& s) { return !s && s.error().os_code() == ENOENT; }

// True while `name` in `parent` still is the folder held as `folder`.
bool marked_name_still_there(const HeldFolder& parent, const fs::path& name, const HeldFolder& folder) {
    auto held = folder.stat();
    auto named = parent.stat(name);
    return held && named && held->st_dev == named->st_dev && held->st_ino == named->st_ino;
}

// The removal itself, the mark held by the caller throughout: a process
// that opens the mark in the meantime finds it locked, then gone. The mark
// goes last, so that a removal cut short leaves a folder still marked.
Status remove_held_marked_folder(const HeldFolder& parent, const fs::path& name, const HeldFolder& folder) {
    auto names = folder.list();
    if (!names) return std::move(names).take_error();
    for (const std::string& entry : *names) {
        if (entry == kMarkName) continue;
        Status removed = folder.remove(entry);
        if (removed || is_gone(removed)) continue;
        if (removed.error().os_code() != EISDIR) return removed;
        if (Status emptied = folder.empty(entry); !emptied) return emptied;
        if (removed = folder.remove(entry, Remove::Folder); !removed && !is_gone(removed)) return removed;
    }
    if (Status unmarked = folder.remove(kMarkName); !unmarked && !is_gone(unmarked)) return unmarked;
    if (!marked_name_still_there(parent, name, folder))
        return Error::msg("it was moved away; its content is removed");
    if (Status removed = parent.remove(name, Remove::Folder); !removed && !is_gone(removed)) return removed;
    return ok_status();
}

}  // namespace

FolderMark& FolderMark::operator=(FolderMark&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderMark::~FolderMark() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

Result<std::optional<MarkedFolder>> make_marked_folder(const HeldFolder& parent, std::string_view prefix) {
    using Made = std::optional<MarkedFolder>;
    auto made = parent.make_private_folder(prefix);
    if (!made) return std::move(made).take_error();
    if (!made->folder) return Made{};
    auto opened = made->folder->open_file(kMarkName, Open::ReadWrite | Open::Create | Open::Exclusive, 0600);
    // Nobody else can enter the folder: whatever stands at the mark's name
    // already makes it no folder of ours to use.
    if (!opened)
        return opened.error().os_code() == EEXIST ? Result<Made>(Made{}) : Result<Made>(std::move(opened).take_error());
    const int fd = opened->fd();
    FolderMark mark(opened->release());
    // Between the mark's making and its lock a clean-up may have found it
    // unlocked and removed the folder: its mark then has no link left.
    struct stat st {};
    if (!lock_mark_now(fd) || ::fstat(fd, &st) != 0 || st.st_nlink != 1 ||
        !marked_name_still_there(parent, made->name, *made->folder))
        return Made{};
    return Made(MarkedFolder{made->name, std::move(*made->folder), std::move(mark)});
}

Status remove_marked_folder(const HeldFolder& parent, const fs::path& name, const HeldFolder& folder,
                            FolderMark& mark) {
    Status removed = remove_held_marked_folder(parent, name, folder);
    mark = FolderMark();
    return removed;
}

Result<bool> remove_abandoned_marked_folder(const HeldFolder& parent, const fs::path& name) {
    // A link, or anything but a folder of the user's that no one else may
    // enter, under the name is not opened.
    auto folder = parent.open_folder(name, Open::MarkOrLock);
    if (!folder) return false;
    auto opened = folder->open_file(kMarkName, Open::Read | Open::RegularOnly | Open::MarkOrLock);
    if (!opened) return false;
    const int fd = opened->fd();
    FolderMark mark(opened->release());
    // Locked: its process lives. Held through the removal, so that one
    // that opens it meanwhile sees the folder gone. Judged again once
    // locked: a clean-up beside this one may have removed it just before.
    struct stat marked {};
    if (!lock_mark_now(fd) || ::fstat(fd, &marked) != 0 || marked.st_nlink != 1 ||
        !marked_name_still_there(parent, name, *folder))
        return false;
    if (Status removed = remove_held_marked_folder(parent, name, *folder); !removed)
        return std::move(removed).take_error();
    return true;
}

}  // namespace velmora
