#include "common/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_walk_only{false};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder passed through on the way down is only searched, never read: a
// search-only (--x) folder on the way serves as it does for openat2.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Error refused_part(const fs::path& shown, const char* reason) {
    return Error::msg("Failed to open " + shown.string() + ": " + reason);
}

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

std::string foreign_link_refusal(const std::string& shown, uid_t owner) {
    return shown + ": it is a symbolic link of another user (uid " + std::to_string(owner) + ")";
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

// Why `name` in `dirfd` could not be opened as a folder part: a link is a
// refusal, anything else the system's reason.
Error part_failure(int dirfd, const fs::path& name, const fs::path& shown, int err) {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return refused_part(shown, "it is a symbolic link");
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
Result<int> walk(const HeldFolder& base, const std::vector<fs::path>& parts, bool create, mode_t mode,
                 int last_flags) {
    int current = ::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0);
    if (current < 0) return Error::last_os();
    fs::path shown = base.path();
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
    auto fd = walk(*this, *parts, false, 0, kFolderFlags);
    if (!fd) return std::move(fd).take_error();
    return HeldFolder(*fd, path_ / relative);
}

Result<HeldFolder> HeldFolder::create_below(const fs::path& relative, mode_t mode) const {
    auto parts = parts_below(relative);
    if (!parts) return leads_outside(*this, relative);
    if (parts->empty()) return *this;
    auto fd = walk(*this, *parts, true, mode, kFolderFlags);
    if (!fd) return std::move(fd).take_error();
    return HeldFolder(*fd, path_ / relative);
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
    auto folder = walk(*this, *parts, false, 0, kPassFlags);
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
    return open_file_below(relative, flags);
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
    if (!S_ISLNK(st.st_mode)) {
        ::close(entry);
        const int opened = ::openat(fd(), name.c_str(), open_flags | O_NOFOLLOW);
        if (opened < 0) return Error::last_os();
        return opened;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        ::close(entry);
        return Error::msg(foreign_link_refusal((*this / name).string(), st.st_uid));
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

Result<fs::path> HeldFolder::resolved_path() const { return resolved_path_of(fd(), path_); }

Result<MadeFolder> make_private_folder(const HeldFolder& parent, std::string_view prefix) {
    std::string pattern = (parent.path() / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Error::last_os();
    MadeFolder made{fs::path(pattern).filename(), std::nullopt};
    // Whatever stands at the name by now: the folder made, or what someone
    // moved there in the meantime (a link is refused; a folder of theirs, or
    // one of ours others may enter, is not taken).
    auto folder = parent.open_below(made.name);
    struct stat st {};
    if (folder && ::fstat(folder->fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
        made.folder = std::move(*folder);
    return made;
}

Result<std::vector<std::string>> list_entries(const HeldFolder& folder) { return list_entries(folder.fd()); }

Result<std::vector<std::string>> list_entries(int fd) {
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

Result<fs::path> resolved_path_of(int fd, const fs::path& named) {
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

void detail::walk_without_openat2(bool on) { g_walk_only.store(on, std::memory_order_relaxed); }

}  // namespace velmora
