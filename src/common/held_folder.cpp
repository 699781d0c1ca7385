#include "common/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_error.hpp"
#include "common/file_owner.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_walk_only{false};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder passed through on the way down is only searched, never read: a
// search-only (--x) folder on the way serves as it does for openat2.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whether a path ends in a slash, which names a folder.
bool names_a_folder(const fs::path& relative) {
    const std::string& text = relative.native();
    return !text.empty() && text.back() == '/';
}

// The parts of a path below a folder, or nothing when it could leave it.
std::optional<std::vector<fs::path>> parts_below(const fs::path& relative) {
    if (relative.is_absolute()) return std::nullopt;
    std::vector<fs::path> parts;
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.push_back(part);
    }
    return parts;
}

Error leads_outside(const HeldFolder& base, const fs::path& relative) {
    return Error::msg("Failed to open " + (base / relative).string() + ": it leads outside " + base.path().string());
}

// The kernel's one-call walk below a folder; -1 with errno ENOSYS (or what
// a sandbox that forbids the call sets) where it cannot serve.
int openat2_below(int dirfd, const fs::path& relative, int flags, mode_t mode,
                  std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) {
    if (g_walk_only.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = std::uint64_t(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    return int(::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how));
#else
    (void)dirfd, (void)relative, (void)flags, (void)mode, (void)resolve;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether a failed openat2 is one the walk must redo: the call itself is
// missing or forbidden, or it met something the walk names better.
bool walk_instead(int err) {
    return err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL || err == ELOOP || err == EXDEV ||
           err == EAGAIN || err == ENOTDIR;
}

// What stands at one name below a held folder, as it is met: never
// through a link, with the folder that holds the name at hand.
struct Met {
    int holder;
    const fs::path& name;
    const struct stat& st;
    const fs::path& shown;
    // `st` is what a link at the name led to, not what stands there.
    bool followed = false;
};

// Where the name is met: a folder passed through on the way down, the last
// part an open hands back, or something only looked at (a stat, the name
// a library will open).
enum class Role { Passage, Last, Look };

enum class Use { Take, Follow };

constexpr const char* kLinkRefusal = "it is a symbolic link";
constexpr const char* kNotRegular = "not a regular file";

Error refusal(const fs::path& shown, const std::string& reason, Open how) {
    if (has(how, Open::ReasonOnly)) return Error::msg(reason);
    return Error::msg("Failed to open " + shown.string() + ": " + reason);
}

// A refusal that names the file first, as a scan's skip line shows it.
Error named_refusal(const fs::path& shown, const std::string& reason, Open how) {
    if (has(how, Open::ReasonOnly)) return Error::msg(reason);
    return Error::msg(shown.string() + ": " + reason);
}

// The owner of what stands at the name when it is someone who must not
// have put it there: not the user, not root, in a folder that others than
// its owner may write in (its group or other write bit, which an ACL that
// grants write shows too). In a folder only its owner may write in, that
// owner or root put everything there.
std::optional<uid_t> put_there_by_another(const Met& met) {
    if (owner_counts(met.st.st_uid)) return std::nullopt;
    struct stat holder {};
    if (::fstat(met.holder, &holder) == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    return met.st.st_uid;
}

bool writes(Open how) {
    return has(how, Open::Write) || has(how, Open::ReadWrite) || has(how, Open::Append) || has(how, Open::Truncate);
}

// The one judgement of what stands at a name below a held folder, made
// before it is used: every open, walk, scan and look below a folder passes
// through here. A link is taken only as `how` allows, another user's link
// never followed; a file of a kind the open did not ask for is refused. A
// rule on who made what stands there belongs here too, with `met.holder`
// to stat the folder that holds it.
Result<Use> judge(const Met& met, Open how, Role role) {
    if (S_ISLNK(met.st.st_mode)) {
        if (role == Role::Look) return Use::Take;
        if (role == Role::Passage) return refusal(met.shown, kLinkRefusal, Open::Read);
        if (has(how, Open::ScannedEntry)) {
            if (met.st.st_uid != ::geteuid() && met.st.st_uid != 0)
                return Error::msg(met.shown.string() + ": it is a symbolic link of another user (uid " +
                                  std::to_string(met.st.st_uid) + ")");
            return Use::Follow;
        }
        if (has(how, Open::LinksInside) || has(how, Open::LastLinkFollowed)) return Use::Follow;
        return refusal(met.shown, kLinkRefusal, how);
    }
    if (role == Role::Last && has(how, Open::RegularOnly) && !S_ISREG(met.st.st_mode)) {
        if (S_ISDIR(met.st.st_mode)) return Error::os(EISDIR);
        return refusal(met.shown, kNotRegular, how);
    }
    if (role == Role::Last && !met.followed) {
        // Taken for the user's own, another user's file or folder would
        // have the user's key sync its runs, or the user's data written
        // where that user reads it.
        if (auto owner = put_there_by_another(met))
            return named_refusal(met.shown, "owned by another user (uid " + std::to_string(*owner) + ")", how);
        // A second name lets whoever made it read or steer what is written.
        if (writes(how) && S_ISREG(met.st.st_mode) && met.st.st_nlink != 1)
            return named_refusal(met.shown, "it has " + std::to_string(met.st.st_nlink) + " links", how);
    }
    return Use::Take;
}

// Why `name` in `dirfd` could not be opened as a folder part: a link is a
// refusal, anything else the system's reason.
Error part_failure(int dirfd, const fs::path& name, const fs::path& shown, int err) {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        auto judged = judge(Met{dirfd, name, st, shown}, Open::Read, Role::Passage);
        if (!judged) return std::move(judged).take_error();
    }
    return Error::os(err);
}

// Opens (making it first, when asked) one folder part below `dirfd`, with
// `flags`: kPassFlags on the way down, kFolderFlags for the folder held.
Result<int> open_part(int dirfd, const fs::path& name, const fs::path& shown, bool create, mode_t mode, int flags) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW);
        if (fd >= 0) return fd;
        const int err = errno;
        if (err != ENOENT || !create) return part_failure(dirfd, name, shown, err);
        // Someone else may make it between the two calls: then it is opened.
        if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return Error::last_os();
    }
    return Error::os(ENOENT);
}

// Walks `parts` below `base`, one folder at a time, never through a link.
// The descriptor of the last folder reached (a fresh one even for no
// parts), opened with `last_flags`; the ones passed through only searched.
Result<int> walk(int base_fd, const fs::path& base, const std::vector<fs::path>& parts, bool create, mode_t mode,
                 int last_flags) {
    int current = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return Error::last_os();
    fs::path shown = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path& part = parts[i];
        shown /= part;
        auto next = open_part(current, part, shown, create, mode, i + 1 == parts.size() ? last_flags : kPassFlags);
        ::close(current);
        if (!next) return std::move(next).take_error();
        current = *next;
    }
    return current;
}

// Why `path`, which could not be opened for want of what it names, is not
// there: a link whose target is missing names that target; anything else
// keeps the system's word.
Error named_folder_error(const fs::path& path, Error cause) {
    if (cause.os_code() != ENOENT) return cause;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return cause;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return cause;
    return Error::msg("it is a symbolic link to a missing " + target.string());
}

}  // namespace

HeldFolder::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

HeldFolder::HeldFolder(int fd, fs::path path) : fd_(std::make_shared<const Descriptor>(fd)), path_(std::move(path)) {}

Result<HeldFolder> HeldFolder::open(const fs::path& path) {
    const fs::path named = path.empty() ? fs::path(".") : path;
    const int fd = ::open(named.c_str(), kFolderFlags);
    if (fd < 0) return Error::last_os();
    return HeldFolder(fd, named);
}

Result<HeldFolder> HeldFolder::create(const fs::path& path, mode_t mode) {
    const fs::path named = path.empty() ? fs::path(".") : path;
    if (const int fd = ::open(named.c_str(), kFolderFlags); fd >= 0) return HeldFolder(fd, named);
    if (errno != ENOENT) return Error::last_os();
    std::error_code ec;
    if (named.has_parent_path()) fs::create_directories(named.parent_path(), ec);
    if (ec) return Error::os(ec.value());
    if (::mkdir(named.c_str(), mode) != 0 && errno != EEXIST) return Error::last_os();
    return open(named);
}

Result<HeldFolder> HeldFolder::open_named(const fs::path& path) {
    auto held = open(path);
    if (!held) return named_folder_error(path, std::move(held).take_error());
    return held;
}

Result<HeldFolder> HeldFolder::create_named(const fs::path& path, mode_t mode) {
    auto held = create(path, mode);
    if (!held) return named_folder_error(path, std::move(held).take_error());
    return held;
}

Result<HeldFolder> HeldFolder::open_below(const fs::path& relative) const {
    auto parts = parts_below(relative);
    if (!parts) return leads_outside(*this, relative);
    if (parts->empty()) return *this;
    {
        const int fd = openat2_below(this->fd(), relative, kFolderFlags | O_NOFOLLOW, 0);
        if (fd >= 0) return HeldFolder(fd, path_ / relative);
        if (!walk_instead(errno)) return Error::last_os();
    }
    auto walked = walk(fd(), path_, *parts, false, 0, kFolderFlags);
    if (!walked) return std::move(walked).take_error();
    return HeldFolder(*walked, path_ / relative);
}

Result<HeldFolder> HeldFolder::create_below(const fs::path& relative, mode_t mode) const {
    auto parts = parts_below(relative);
    if (!parts) return leads_outside(*this, relative);
    if (parts->empty()) return *this;
    auto walked = walk(fd(), path_, *parts, true, mode, kFolderFlags);
    if (!walked) return std::move(walked).take_error();
    return HeldFolder(*walked, path_ / relative);
}

Result<int> HeldFolder::open_file_below(const fs::path& relative, int flags, mode_t mode) const {
    auto parts = parts_below(relative);
    if (!parts || parts->empty()) return leads_outside(*this, relative);
    int open_flags = flags | O_NOFOLLOW | O_CLOEXEC;
    if (names_a_folder(relative)) {
        // As open(2) has it: a name ending in a slash is a folder, and is
        // never made as a file.
        if (flags & O_CREAT) return Error::os(EISDIR);
        open_flags |= O_DIRECTORY;
    }
    const int fd = openat2_below(this->fd(), relative, open_flags, mode);
    if (fd >= 0) return fd;
    if (!walk_instead(errno)) return Error::last_os();
    const fs::path name = parts->back();
    parts->pop_back();
    auto folder = walk(this->fd(), path_, *parts, false, 0, kPassFlags);
    if (!folder) return std::move(folder).take_error();
    const int opened = ::openat(*folder, name.c_str(), open_flags, mode);
    const int err = errno;
    ::close(*folder);
    if (opened < 0) return Error::os(err);
    return opened;
}

Result<int> HeldFolder::open_file_inside(const fs::path& relative, int flags) const {
    auto parts = parts_below(relative);
    if (!parts || parts->empty()) return leads_outside(*this, relative);
    if (flags & (O_CREAT | O_TMPFILE)) return Error::os(EINVAL);
    int open_flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
    if (names_a_folder(relative)) open_flags |= O_DIRECTORY;
    const int fd = openat2_below(this->fd(), relative, open_flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return fd;
    const int err = errno;
    // The kernel's word that the path, through its links, left the folder.
    if (err == EXDEV) return leads_outside(*this, relative);
    if (err != ENOSYS && err != EPERM && err != E2BIG && err != EINVAL) return Error::os(err);
    // Without openat2 no link can be judged to stay inside: none is followed.
    return open_file_below(relative, flags, 0);
}

Result<int> HeldFolder::open_scanned_entry(const fs::path& name, int flags) const {
    auto parts = parts_below(name);
    if (!parts || parts->size() != 1) return leads_outside(*this, name);
    const int open_flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
    // The entry itself, never followed: what is judged below is what it is.
    const int entry = ::openat(fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return Error::last_os();
    struct stat st {};
    if (::fstat(entry, &st) != 0) {
        const int err = errno;
        ::close(entry);
        return Error::os(err);
    }
    const fs::path shown = *this / name;
    auto judged = judge(Met{fd(), name, st, shown}, Open::ScannedEntry, Role::Last);
    if (!judged) {
        ::close(entry);
        return std::move(judged).take_error();
    }
    if (*judged == Use::Take) {
        ::close(entry);
        const int opened = ::openat(fd(), name.c_str(), open_flags | O_NOFOLLOW);
        if (opened < 0) return Error::last_os();
        return opened;
    }
    // A link's size is its target's length, where the file system tells it.
    std::string target(st.st_size > 0 ? std::size_t(st.st_size) + 1 : std::size_t(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(entry, "", target.data(), target.size());
    const int err = errno;
    ::close(entry);
    if (n < 0) return Error::os(err);
    // A link that grew since fstat is another link than the one judged.
    if (std::size_t(n) >= target.size()) return Error::os(ESTALE);
    target.resize(std::size_t(n));
    const int opened = ::openat(fd(), target.c_str(), open_flags);
    if (opened < 0) return Error::last_os();
    return opened;
}

Result<HeldFolder> HeldFolder::open_scanned_folder(const fs::path& name) const {
    auto fd = open_scanned_entry(name, kFolderFlags);
    if (!fd) return std::move(fd).take_error();
    return HeldFolder(*fd, path_ / name);
}

namespace {

// The open(2) flags an open asks for.
int open_flags_of(Open how) {
    if (has(how, Open::PathOnly)) return O_PATH;
    int flags = O_RDONLY;
    if (has(how, Open::ReadWrite))
        flags = O_RDWR;
    else if (has(how, Open::Write))
        flags = O_WRONLY;
    if (has(how, Open::Create)) flags |= O_CREAT;
    if (has(how, Open::Exclusive)) flags |= O_EXCL;
    if (has(how, Open::Truncate)) flags |= O_TRUNC;
    if (has(how, Open::Append)) flags |= O_APPEND;
    return flags;
}

// Linux 6.6 and later take the flag in the call itself; glibc's own
// fchmodat emulates it through /proc on older kernels, and both refuse a
// link with EOPNOTSUPP.
constexpr long kFchmodat2 = 452;

int change_mode_nofollow(int dirfd, const char* name, mode_t mode) {
    if (::syscall(kFchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return -1;
    return ::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
}

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::vector<std::string>> list_names(int fd) {
    // A description of its own: listing moves no offset of the held one.
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return Error::last_os();
    DIR* d = ::fdopendir(listed);
    if (!d) {
        const int err = errno;
        ::close(listed);
        return Error::os(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Error::os(err);
    return names;
}

Result<fs::path> resolved_path_of_fd(int fd, const fs::path& named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ec;
    fs::path at = fs::read_symlink(self, ec);
    if (!ec && at.is_absolute()) return at;
    // Without /proc: the named path resolved, if it still leads to this
    // very file.
    fs::path canonical = fs::canonical(named, ec);
    if (ec) return file_error(Error::os(ec.value()), "resolve", named.string());
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0 || ::stat(canonical.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino)
        return file_error(Error::os(ESTALE), "resolve", named.string());
    return canonical;
}


}  // namespace

Result<int> HeldFolder::judged_open(int opened, const fs::path& relative, Open how) const {
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        Error e = Error::last_os();
        ::close(opened);
        return e;
    }
    const fs::path name = relative.filename();
    // Who may write in the folder that holds the name is asked only of a
    // file another user owns.
    std::optional<HeldFolder> parent;
    if (relative.has_parent_path() && !owner_counts(st.st_uid))
        if (auto below = open_below(relative.parent_path())) parent = std::move(*below);
    const bool followed = has(how, Open::ScannedEntry) || has(how, Open::LinksInside) || has(how, Open::LastLinkFollowed);
    auto judged = judge(Met{parent ? parent->fd() : fd(), name, st, *this / relative, followed}, how, Role::Last);
    if (!judged) {
        ::close(opened);
        return std::move(judged).take_error();
    }
    // Opened without waiting, in case a FIFO stood there; a regular file
    // ignores the flag, cleared all the same so that no reader or writer
    // ever sees EAGAIN.
    if (has(how, Open::RegularOnly))
        if (const int now = ::fcntl(opened, F_GETFL); now >= 0) ::fcntl(opened, F_SETFL, now & ~O_NONBLOCK);
    return opened;
}

Result<int> HeldFolder::open_file(const fs::path& relative, Open how, mode_t mode) const {
    int flags = open_flags_of(how);
    if (has(how, Open::RegularOnly)) flags |= O_NONBLOCK;
    if (has(how, Open::Unnamed)) {
        auto folder = open_below(relative);
        if (!folder) return std::move(folder).take_error();
        const int opened = ::openat(folder->fd(), ".", (flags & ~O_CREAT) | O_TMPFILE | O_CLOEXEC, mode);
        if (opened < 0) return Error::last_os();
        return opened;
    }
    if (has(how, Open::ScannedEntry)) {
        auto opened = open_scanned_entry(relative, flags);
        if (!opened) return opened;
        return judged_open(*opened, relative, how);
    }
    if (has(how, Open::LinksInside)) {
        auto opened = open_file_inside(relative, flags);
        if (!opened && !opened.error().is_os() && has(how, Open::ReasonOnly))
            return Error::msg("it leads outside " + path_.string());
        if (!opened) return opened;
        return judged_open(*opened, relative, how);
    }
    auto opened = open_file_below(relative, flags, mode);
    if (!opened) {
        // A planted link or a FIFO without a reader shows up as ELOOP or
        // ENXIO, which say nothing to whoever reads the error: what stands
        // there is looked at again to say it.
        const auto code = opened.error().os_code();
        if (has(how, Open::RegularOnly) && code && (*code == ELOOP || *code == ENXIO))
            if (auto why = planted(relative)) return std::move(*why);
        return opened;
    }
    return judged_open(*opened, relative, how);
}

Result<HeldFolder> HeldFolder::open_folder(const fs::path& relative, Open how, mode_t mode) const {
    if (has(how, Open::ScannedEntry)) return open_scanned_folder(relative);
    if (has(how, Open::Create)) return create_below(relative, mode);
    return open_below(relative);
}

std::optional<Error> HeldFolder::planted(const fs::path& relative) const {
    auto below = open_below(relative.parent_path());
    if (!below) {
        // Nothing there yet is not a plant; anything else in the way is.
        const auto code = below.error().os_code();
        if (code && *code == ENOENT) return std::nullopt;
        return std::move(below).take_error();
    }
    const fs::path name = relative.filename();
    struct stat st {};
    if (::fstatat(below->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // A folder is no plant: the open's own EISDIR names it.
    auto judged = judge(Met{below->fd(), name, st, *this / relative}, Open::RegularOnly, Role::Last);
    if (!judged && !judged.error().is_os()) return std::move(judged).take_error();
    return std::nullopt;
}

Result<struct stat> HeldFolder::stat(const fs::path& relative, Open how) const {
    struct stat st {};
    auto parts = parts_below(relative);
    if (!parts) return leads_outside(*this, relative);
    if (parts->empty()) {
        if (::fstat(fd(), &st) != 0) return Error::last_os();
        return st;
    }
    if (has(how, Open::LinksInside) || has(how, Open::ScannedEntry)) {
        auto opened = has(how, Open::ScannedEntry) ? open_scanned_entry(relative, O_PATH)
                                                   : open_file_inside(relative, O_PATH);
        if (!opened) return std::move(opened).take_error();
        const int got = ::fstat(*opened, &st);
        const int err = errno;
        ::close(*opened);
        if (got != 0) return Error::os(err);
        // Where no link can be judged to stay inside, a path-only open
        // hands back the link itself, which is followed no more than a read
        // would be.
        if (S_ISLNK(st.st_mode)) return Error::os(ELOOP);
        return st;
    }
    auto below = open_below(relative.parent_path());
    if (!below) return std::move(below).take_error();
    const fs::path name = parts->back();
    const int follow = has(how, Open::LastLinkFollowed) ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(below->fd(), name.c_str(), &st, follow) != 0) return Error::last_os();
    // Looked at as what an open of it would meet, when asked: a library
    // that opens the name itself is told what stands in the way.
    auto judged = judge(Met{below->fd(), name, st, *this / relative}, how,
                        has(how, Open::RegularOnly) ? Role::Last : Role::Look);
    if (!judged) return std::move(judged).take_error();
    return st;
}

Result<std::vector<std::string>> HeldFolder::list(const fs::path& relative) const {
    auto folder = open_below(relative);
    if (!folder) return std::move(folder).take_error();
    return list_names(folder->fd());
}

Status HeldFolder::rename(const fs::path& from, const fs::path& to, Replace replace) const {
    auto from_folder = open_below(from.parent_path());
    if (!from_folder) return std::move(from_folder).take_error();
    auto to_folder = open_below(to.parent_path());
    if (!to_folder) return std::move(to_folder).take_error();
    const int a = from_folder->fd();
    const int b = to_folder->fd();
    const fs::path old_name = from.filename();
    const fs::path new_name = to.filename();
    if (replace == Replace::Allowed) {
        if (::renameat(a, old_name.c_str(), b, new_name.c_str()) != 0) return Error::last_os();
        return ok_status();
    }
    int moved = ::renameat2(a, old_name.c_str(), b, new_name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        // A file system that cannot rename without replacing: a second
        // name, which never replaces either, and the first one goes.
        moved = ::linkat(a, old_name.c_str(), b, new_name.c_str(), 0);
        if (moved == 0) ::unlinkat(a, old_name.c_str(), 0);
    }
    if (moved != 0) return Error::last_os();
    return ok_status();
}

Status HeldFolder::link_in(int fd, const fs::path& to) const {
    auto folder = open_below(to.parent_path());
    if (!folder) return std::move(folder).take_error();
    const fs::path name = to.filename();
    // An unnamed file is reached only through /proc: linkat follows that
    // one magic link, never anything at the new name.
    if (::linkat(AT_FDCWD, proc_path_of(fd).c_str(), folder->fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return Error::last_os();
    return ok_status();
}

Status HeldFolder::remove(const fs::path& relative, Remove what) const {
    auto folder = open_below(relative.parent_path());
    if (!folder) return std::move(folder).take_error();
    const fs::path name = relative.filename();
    if (::unlinkat(folder->fd(), name.c_str(), what == Remove::Folder ? AT_REMOVEDIR : 0) != 0)
        return Error::last_os();
    return ok_status();
}

Status HeldFolder::empty(const fs::path& relative) const {
    auto folder = open_below(relative);
    if (!folder) return std::move(folder).take_error();
    auto names = folder->list();
    if (!names) return std::move(names).take_error();
    for (const std::string& name : *names) {
        Status removed = folder->remove(name);
        if (removed || removed.error().os_code() == ENOENT) continue;
        if (removed.error().os_code() != EISDIR) return removed;
        if (Status emptied = folder->empty(name); !emptied) return emptied;
        removed = folder->remove(name, Remove::Folder);
        if (!removed && removed.error().os_code() != ENOENT) return removed;
    }
    return ok_status();
}

bool HeldFolder::try_lock() const { return ::flock(fd(), LOCK_EX | LOCK_NB) == 0; }

void HeldFolder::unlock() const { (void)::flock(fd(), LOCK_UN); }

Status HeldFolder::sync() const {
    if (::fsync(fd()) != 0) return Error::last_os();
    return ok_status();
}

Status HeldFolder::set_mode(const fs::path& relative, mode_t mode) const {
    const fs::path shown = *this / relative;
    auto below = open_below(relative.parent_path());
    if (!below) return file_error(below.error(), "set the mode of", shown.string());
    const fs::path name = relative.filename();
    if (change_mode_nofollow(below->fd(), name.c_str(), mode) == 0) return ok_status();
    const int err = errno;
    struct stat st {};
    if (err == EOPNOTSUPP && ::fstatat(below->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        auto judged = judge(Met{below->fd(), name, st, shown}, Open::Read, Role::Last);
        if (!judged && !judged.error().is_os())
            return Error::msg("Failed to set the mode of " + shown.string() + ": " + kLinkRefusal);
    }
    return file_error(Error::os(err), "set the mode of", shown.string());
}

std::optional<std::string> HeldFolder::socket_address(const fs::path& name) const {
    const std::string via = proc_path_of(fd());
    struct stat reached {}, held {};
    if (::stat(via.c_str(), &reached) != 0 || ::fstat(fd(), &held) != 0) return std::nullopt;
    if (reached.st_dev != held.st_dev || reached.st_ino != held.st_ino) return std::nullopt;
    std::string address = via + "/" + name.string();
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return address;
}

Result<MadeFolder> HeldFolder::make_private_folder(std::string_view prefix) const {
    std::string pattern = (path_ / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Error::last_os();
    MadeFolder made{fs::path(pattern).filename(), std::nullopt};
    // Whatever stands at the name by now: the folder made, or what someone
    // moved there in the meantime (a link is refused; a folder of theirs, or
    // one of ours others may enter, is not taken).
    auto folder = open_below(made.name);
    struct stat st {};
    if (folder && ::fstat(folder->fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
        made.folder = std::move(*folder);
    return made;
}

Result<fs::path> HeldFolder::resolved_path() const { return resolved_path_of_fd(fd(), path_); }

void detail::walk_without_openat2(bool on) { g_walk_only.store(on, std::memory_order_relaxed); }

}  // namespace velmora
