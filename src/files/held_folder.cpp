#include "files/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/magic.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "basics/file_error.hpp"
#include "files/open_path.hpp"
#include "logging/log.hpp"
#include "files/others_write.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder passed through on the way down is only searched, never read: a
// search-only (--x) folder on the way serves.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Whether a path ends in a slash, which names a folder.
bool names_a_folder(const fs::path& relative) {
    const std::string& text = relative.native();
    return !text.empty() && text.back() == '/';
}

// The parts of a path below a folder, or nothing when it could leave it:
// views of the path's own text, split at each slash (as iterating the
// path would, without making a path of each part).
std::optional<std::vector<std::string_view>> parts_below(const fs::path& relative) {
    const std::string& text = relative.native();
    if (!text.empty() && text.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.push_back(part);
    }
    return parts;
}

Error leads_outside(const fs::path& base, const fs::path& relative, Open how) {
    if (has(how, Open::ReasonOnly)) return Error::msg("it leads outside " + base.string());
    return Error::msg("Failed to open " + (base / relative).string() + ": it leads outside " + base.string());
}

// How the links a walk meets are taken, by where the walk stands.
enum class Links {
    // None is followed: a link at any part is refused.
    None,
    // Followed while they stay below the held folder, each one counting.
    Inside,
    // The one entry a scan meets: a link there is followed when the user
    // or root owns it, and the walk goes on as Named.
    Scanned,
    // Past a scanned link: its target is taken as a folder a person names
    // is, wherever it lies; each further link on the way must count.
    Named,
};

Links links_of(Open how) {
    if (has(how, Open::ScannedEntry)) return Links::Scanned;
    if (has(how, Open::LinksInside)) return Links::Inside;
    return Links::None;
}

// How a name is shown in messages: put together only when a message is
// made, for a walk meets many names and nearly all of them count.
class Shown {
public:
    Shown(const fs::path& whole) : folder_(&whole) {}  // NOLINT: a path shows as itself
    Shown(const fs::path& folder, const fs::path& name) : folder_(&folder), name_(&name) {}
    fs::path path() const { return name_ ? *folder_ / *name_ : *folder_; }
    std::string string() const { return path().string(); }

private:
    const fs::path* folder_;
    const fs::path* name_ = nullptr;
};

// What stands at one name below a held folder, as it is met: never
// through a link, with the folder that holds the name at hand.
struct Met {
    int holder;
    const fs::path& name;
    const struct stat& st;
    Shown shown;
    // How the walk takes links where it met the name.
    Links links = Links::None;
    // A descriptor of what stands at the name, where one is held (O_PATH):
    // for what only the file itself tells (its ACL).
    int self = -1;
};

// Where the name is met: a folder passed through on the way down or held,
// the file an open hands back, something only looked at (a stat), a name
// that goes or changes (removed, renamed, replaced, its mode set), a folder
// held as a marked folder; or, for a private place, its base and each
// folder above it up to `/`.
// A name met outside any walk that stands for the user's own (the config
// folder and its file, the last name of an output path): Named.
enum class Role { Passage, Last, Look, Gone, Held, Base, Above, Named };

// What a judged name is used as: taken, or followed (a link). A settings
// file (Open::Settings) is taken with who else could have changed it.
// A run file (Open::ActedOn) that velmora's own move aside left with both
// names is neither taken nor refused: FinishAside, its name to go.
enum class Use { Take, Follow, TakeOwnedByAnother, TakeWritableByOthers, FinishAside };

constexpr const char* kLinkRefusal = "it is a symbolic link";
constexpr const char* kNotRegular = "not a regular file";

Error refusal(const Shown& shown, const std::string& reason, Open how) {
    if (has(how, Open::ReasonOnly)) return Error::msg(reason);
    return Error::msg("Failed to open " + shown.string() + ": " + reason);
}

// A refusal that names the file first, as a scan's skip line shows it.
Error named_refusal(const Shown& shown, const std::string& reason, Open how) {
    if (has(how, Open::ReasonOnly)) return Error::msg(reason);
    return Error::msg(shown.string() + ": " + reason);
}

// Who judges: the ids the process runs as, taken once.
struct Ids {
    uid_t user;
    // Inside a user namespace every user it does not map shows as the
    // overflow uid (root among them); outside, that uid is `nobody`'s.
    bool in_namespace;
    uid_t overflow;
};

uid_t read_overflow_uid() {
    const int fd = ::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
    char text[32];
    ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    unsigned long uid = 0;
    if (n > 0) {
        text[n] = '\0';
        if (std::sscanf(text, "%lu", &uid) == 1) return static_cast<uid_t>(uid);
    }
    return 65534;
}

std::atomic<const Ids*> g_judged_ids{nullptr};

const Ids& judged_ids() {
    if (const Ids* known = g_judged_ids.load(std::memory_order_acquire)) return *known;
    const bool in_namespace = ids_mapped_by_namespace();
    auto* taken = new Ids{::geteuid(), in_namespace, in_namespace ? read_overflow_uid() : uid_t(65534)};
    const Ids* expected = nullptr;
    if (g_judged_ids.compare_exchange_strong(expected, taken, std::memory_order_acq_rel)) return *taken;
    delete taken;
    return *expected;
}

// The owner of what stands at the name when it is someone who must not
// have put it there: not the user, not root, in a folder that others than
// its owner may write in (its group or other write bit, which an ACL that
// grants write shows too). In a folder only its owner may write in, that
// owner or root put everything there.
std::optional<uid_t> put_there_by_another(const Met& met) {
    if (owned_by_user_or_root(met.st.st_uid)) return std::nullopt;
    struct stat holder {};
    if (::fstat(met.holder, &holder) == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    return met.st.st_uid;
}

bool writes(Open how) {
    return has(how, Open::Write) || has(how, Open::ReadWrite) || has(how, Open::Append) || has(how, Open::Truncate);
}

std::string uid_text(uid_t uid) { return "(uid " + std::to_string(uid) + ")"; }

Error owned_by_another(const Met& met, uid_t owner, Open how) {
    const std::string reason = "owned by another user " + uid_text(owner);
    return Error::another_users(has(how, Open::ReasonOnly) ? reason : met.shown.string() + ": " + reason);
}

// The folders every system makes as root's, by their resolved paths.
bool is_system_folder(const fs::path& resolved) {
    static constexpr std::string_view kFolders[] = {"/",    "/tmp", "/var",     "/var/tmp", "/dev",
                                                    "/dev/shm", "/run", "/run/user", "/home"};
    for (std::string_view folder : kFolders)
        if (resolved.native() == folder) return true;
    return false;
}

// A folder on the way to a private place, or its base: one another user
// owns, or in which another may rename, could be swapped for a path of
// theirs.
Result<Use> judge_private_place(const Met& met) {
    const Ids& ids = judged_ids();
    const struct stat& st = met.st;
    const std::string shown = met.shown.string();
    if (!S_ISDIR(st.st_mode)) return Error::msg(shown + " is not a folder");
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Inside a user namespace the overflow uid stands for every user it
    // does not map, root and the others alike: it is taken for root only at
    // the folders the system itself makes, which no other user owns (even
    // where the namespace does not map the user, whose uid it is then too).
    const bool unmapped = ids.in_namespace && st.st_uid == ids.overflow && is_system_folder(met.shown.path());
    if (!owned_by_user_or_root(st.st_uid) && !unmapped)
        return Error::msg(shown + " belongs to another user " + uid_text(st.st_uid));
    if (others_write && !sticky) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return Error::msg(shown + " lets others rename what is in it (mode " + mode + ", no sticky bit)");
    }
    return Use::Take;
}

// A mark, a lock or something kept aside, judged on its own: whoever can
// open a lock can hold off every velmora that waits for it, and a file of
// another user's taken for a keep of ours would be removed or sent.
Result<Use> judge_mark_or_lock(const Met& met, Open how, Role role) {
    const Ids& ids = judged_ids();
    const struct stat& st = met.st;
    if (S_ISDIR(st.st_mode)) {
        if (!is_the_user(st.st_uid)) return owned_by_another(met, st.st_uid, how);
        if (role == Role::Held && (st.st_mode & 077) != 0)
            return named_refusal(met.shown, "others may enter it", how);
        return Use::Take;
    }
    if (S_ISLNK(st.st_mode)) return refusal(met.shown, kLinkRefusal, how);
    // A socket a reporter bound and left: the user's own only.
    if (S_ISSOCK(st.st_mode) && role == Role::Last && !has(how, Open::Write | Open::ReadWrite | Open::Create)) {
        if (!is_the_user(st.st_uid)) return owned_by_another(met, st.st_uid, how);
        return Use::Take;
    }
    if (!S_ISREG(st.st_mode)) return named_refusal(met.shown, kNotRegular, how);
    // Root outside a user namespace takes anyone's lock (a lock is opened
    // making it when missing; root hands its own to the folder's owner);
    // inside one, root is the user, and the lock of a user it does not map
    // is another user's. A mark or a keep is the user's own only.
    const bool root_takes_any = ids.user == 0 && !ids.in_namespace && has(how, Open::Create);
    if (!is_the_user(st.st_uid) && !root_takes_any) return owned_by_another(met, st.st_uid, how);
    if (st.st_nlink != 1) return named_refusal(met.shown, "it has " + std::to_string(st.st_nlink) + " links", how);
    return Use::Take;
}

// What would lead the data on or hold it up: a link, a FIFO, a socket or
// a device.
bool leads_or_waits(mode_t mode) {
    return S_ISLNK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// Whether `holder` is the `/dev` every system makes, which only its owner
// (root, shown as the overflow uid inside a user namespace) may write in.
bool is_roots_dev(int holder) {
    struct stat st {};
    if (::fstat(holder, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    char at[16];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(holder)).c_str(), at, sizeof at);
    return n == 4 && std::string_view(at, 4) == "/dev";
}

// Inside a user namespace root shows as the overflow uid, as every user the
// namespace does not map does; at an output name that uid counts as root's
// where only root could have made what stands there: a device (no one else
// may make one, a whiteout aside), or a link right in `/dev`.
bool made_by_root_alone(const Met& met) {
    const Ids& ids = judged_ids();
    if (!ids.in_namespace || met.st.st_uid != ids.overflow) return false;
    // Save a character device 0,0: a whiteout, which any user may make.
    if (S_ISCHR(met.st.st_mode) && met.st.st_rdev == makedev(0, 0)) return false;
    if (S_ISCHR(met.st.st_mode) || S_ISBLK(met.st.st_mode)) return true;
    return S_ISLNK(met.st.st_mode) && is_roots_dev(met.holder);
}

// Who else could have changed a settings file: another user who owns the
// file the user's own link led to, or others its mode, ACL or group let
// write. Whoever may write it decides which key the user's requests go
// under.
Use settings_writers(const Met& met) {
    if (!owned_by_user_or_root(met.st.st_uid)) return Use::TakeOwnedByAnother;
    if (writable_by_others(met.self, met.st)) return Use::TakeWritableByOthers;
    return Use::Take;
}

// A name that stands for the user's own, whatever folder holds it: with
// Open::OwnOrRoot the whole name must be the user's or root's; otherwise
// (past a link of theirs, or an output name) only what would lead the data
// on or hold it up. Another user's link there would steer a write or a
// read of the user's, and their FIFO hand the data over.
Result<Use> judge_named(const Met& met, Open how) {
    const struct stat& st = met.st;
    const bool judged = has(how, Open::OwnOrRoot) || leads_or_waits(st.st_mode);
    if (judged && !owned_by_user_or_root(st.st_uid) && !(has(how, Open::OutputName) && made_by_root_alone(met)))
        return owned_by_another(met, st.st_uid, how);
    if (S_ISLNK(st.st_mode)) return Use::Follow;
    if (has(how, Open::Settings)) return settings_writers(met);
    return Use::Take;
}

Result<std::vector<std::string>> list_names(int fd);

// Whether `<name>.unreadable-<n>` (or that name numbered, `.<k>`) is a
// digits-only tail.
bool is_aside_tail(std::string_view tail) {
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t dot = tail.find('.');
    if (dot == std::string_view::npos) return digits(tail);
    return digits(tail.substr(0, dot)) && digits(tail.substr(dot + 1));
}

// Whether the run file met is velmora's own move of it aside, stopped
// between the link to the aside name and the unlink of its own (the rename
// fell back to both): exactly two names, the other `<name>.unreadable-<n>`
// in the same folder, the same device and inode.
bool half_moved_aside(const Met& met) {
    if (met.st.st_nlink != 2 || !S_ISREG(met.st.st_mode)) return false;
    const std::string prefix = met.name.filename().string() + ".unreadable-";
    auto names = list_names(met.holder);
    if (!names) return false;
    for (const std::string& name : *names) {
        if (!name.starts_with(prefix) || !is_aside_tail(std::string_view(name).substr(prefix.size()))) continue;
        struct stat other {};
        if (::fstatat(met.holder, name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(other.st_mode) && other.st_dev == met.st.st_dev && other.st_ino == met.st.st_ino) return true;
    }
    return false;
}

// The user's own file of more than one name at an output name is replaced
// as a new name is: its other names keep the old content and see none of
// the new. Anyone else's second name may be their way to read what is
// written.
bool replaced_as_a_new_output(const Met& met, Open how, Role role) {
    return role == Role::Gone && has(how, Open::OutputName) && is_the_user(met.st.st_uid);
}

// The one judgement of what stands at a name, made before it is used:
// every walk, open, scan, look, removal and rename below a folder, and
// every folder of a private place, passes through here.
Result<Use> judge(const Met& met, Open how, Role role) {
    if (role == Role::Look) return Use::Take;
    if (role == Role::Named) return judge_named(met, how);
    if (role == Role::Base || role == Role::Above) return judge_private_place(met);
    const bool last = role == Role::Last || role == Role::Held;
    if (last && has(how, Open::MarkOrLock)) return judge_mark_or_lock(met, how, role);
    // Taken for the user's own, another user's file, folder or link would
    // have the user's key sync its runs, or the user's data written where
    // that user reads it. The target of a scanned link, and the folders on
    // its way, are taken as a folder a person names is; the links on its
    // way are not. Where the policy is the user's own or root's, the last
    // name is theirs whatever folder holds it.
    const bool own_or_root = last && has(how, Open::OwnOrRoot) && !S_ISLNK(met.st.st_mode);
    const auto another_users = [&]() -> std::optional<Error> {
        if (own_or_root) {
            if (owned_by_user_or_root(met.st.st_uid)) return std::nullopt;
            return owned_by_another(met, met.st.st_uid, how);
        }
        if (met.links == Links::Named && !S_ISLNK(met.st.st_mode)) return std::nullopt;
        auto owner = put_there_by_another(met);
        if (!owner) return std::nullopt;
        return owned_by_another(met, *owner, how);
    };
    if (S_ISLNK(met.st.st_mode) && role != Role::Gone) {
        switch (met.links) {
        case Links::None:
            return refusal(met.shown, kLinkRefusal, role == Role::Passage ? Open::Read : how);
        case Links::Scanned:
            // Another user's link is never followed, in a folder of any
            // kind: it would have the user's key sync what it leads to.
            if (!owned_by_user_or_root(met.st.st_uid))
                return named_refusal(met.shown, "it is a symbolic link of another user " + uid_text(met.st.st_uid),
                                     Open::Read);
            return Use::Follow;
        case Links::Inside:
        case Links::Named:
            if (auto refused = another_users()) return std::move(*refused);
            return Use::Follow;
        }
    }
    if (role == Role::Last && has(how, Open::RegularOnly) && !S_ISREG(met.st.st_mode)) {
        if (S_ISDIR(met.st.st_mode)) return Error::os(EISDIR);
        return refusal(met.shown, kNotRegular, how);
    }
    if (auto refused = another_users()) return std::move(*refused);
    // What is written, truncated, removed or replaced is a regular file of
    // one name: a second name lets whoever made it read or steer what is
    // written, and a FIFO or a device is no file of velmora's.
    if (role == Role::Last && writes(how) && !S_ISREG(met.st.st_mode))
        return named_refusal(met.shown, "it is not a regular file", how);
    if (role == Role::Last && has(how, Open::ActedOn)) {
        if (!S_ISREG(met.st.st_mode)) return named_refusal(met.shown, kNotRegular, how);
        if (met.st.st_nlink != 1) {
            if (half_moved_aside(met)) return Use::FinishAside;
            return named_refusal(met.shown,
                                 "it has " + std::to_string(met.st.st_nlink) +
                                     " links; copy the run folder with `cp -a`, or remove its other name",
                                 how);
        }
    }
    if ((role == Role::Last && writes(how)) || (role == Role::Gone && S_ISREG(met.st.st_mode)))
        if (met.st.st_nlink != 1 && !replaced_as_a_new_output(met, how, role))
            return named_refusal(met.shown, "it has " + std::to_string(met.st.st_nlink) + " links", how);
    return Use::Take;
}

// How far a walk goes: into every part, the last one as a folder to hold;
// to the last name, leaving it as it stands; or to the last name, a link
// there followed as the walk takes links.
enum class Last { Folder, Name, FollowedName };

// Where a walk ends: the folder it holds open (the last part's, or the
// one holding the last name) and that name.
// The held folder's own descriptor is lent, never closed here: a walk that
// ends in it (a name right in it) costs no copy of it.
class Spot {
public:
    Spot(int holder, bool owned, fs::path name, Links links,
         std::optional<std::pair<dev_t, ino_t>> identity = std::nullopt)
        : holder_(holder), owned_(owned), name_(std::move(name)), links_(links), identity_(identity) {}
    Spot(Spot&& other) noexcept
        : holder_(std::exchange(other.holder_, -1)), owned_(other.owned_), name_(std::move(other.name_)),
          links_(other.links_), identity_(other.identity_) {}
    Spot(const Spot&) = delete;
    Spot& operator=(const Spot&) = delete;
    Spot& operator=(Spot&&) = delete;
    ~Spot() {
        if (owned_ && holder_ >= 0) ::close(holder_);
    }
    int holder() const { return holder_; }
    // A descriptor of the folder reached, the caller's to close (a copy of
    // the held folder's own when the walk ended there).
    int release() {
        const int fd = std::exchange(holder_, -1);
        return owned_ ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    // The last name in `holder`: "." for the held folder itself.
    const fs::path& name() const { return name_; }
    Links links() const { return links_; }
    // The device and inode of holder(), where the walk took them.
    const std::optional<std::pair<dev_t, ino_t>>& identity() const { return identity_; }
    // What stands at the name now, never followed.
    Result<struct stat> look() const {
        struct stat st {};
        if (::fstatat(holder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
        return st;
    }

private:
    int holder_;
    bool owned_;
    fs::path name_;
    Links links_;
    std::optional<std::pair<dev_t, ino_t>> identity_;
};

// One walk below a held folder, a name at a time: the one road below a
// folder. Every folder on the way is opened without following a link and
// judged on its descriptor; a link is judged and read through a descriptor
// of its own, its target walked in its place.
class Walk {
public:
    // `base_shown` and `relative` are the caller's, alive while the walk is.
    Walk(int base, const fs::path& base_shown, const fs::path& relative, Open how)
        : base_shown_(base_shown), relative_(relative), how_(how), links_(links_of(how)) {
        // The held folder's descriptor is lent: the first entry is never closed.
        held_.push_back(base);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (std::size_t i = 1; i < held_.size(); ++i)
            if (held_[i] >= 0) ::close(held_[i]);
    }

    Result<Spot> to(Last last, bool create = false, mode_t mode = 0) {
        if (held_.back() < 0) return Error::os(EBADF);
        auto parts = parts_below(relative_);
        if (!parts) return leads_outside(base_shown_, relative_, how_);
        // What is left to walk, the next part last.
        todo_.reserve(parts->size());
        for (auto part = parts->rbegin(); part != parts->rend(); ++part) todo_.emplace_back(*part);
        while (!todo_.empty()) {
            const fs::path part = std::move(todo_.back());
            todo_.pop_back();
            const bool is_last = todo_.empty();
            if (part == ".") continue;
            if (part == "..") {
                if (auto up = climb(); !up) return std::move(up).take_error();
                continue;
            }
            const Shown shown(folder_shown(), part);
            if (is_last && last != Last::Folder) {
                if (last == Last::FollowedName && links_ != Links::None) {
                    auto followed = follow_if_link(part, shown, Role::Last);
                    if (!followed) return std::move(followed).take_error();
                    if (*followed) continue;
                }
                const bool owned = held_.size() > 1;
                return Spot(take_current(), owned, part, links_);
            }
            auto entered = enter(part, shown, is_last, create, mode);
            if (!entered) return std::move(entered).take_error();
        }
        // Every part entered, or a link's target that ends in "..": the
        // folder reached is the spot.
        const bool owned = held_.size() > 1;
        return Spot(take_current(), owned, ".", links_, entered_);
    }

private:
    int current() const { return held_.back(); }
    int take_current() { return std::exchange(held_.back(), -1); }
    // How the folder the walk stands in is named in messages.
    const fs::path& folder_shown() const { return shown_.empty() ? base_shown_ : shown_.back(); }

    // A ".." in a link's target: below the held folder it goes back up the
    // folders the walk came through, never past the held one; past a
    // scanned link it is the folder's own parent.
    Status climb() {
        if (links_ == Links::Named) {
            const int up = ::openat(current(), "..", kPassFlags);
            if (up < 0) return Error::last_os();
            held_.push_back(up);
            shown_.push_back(folder_shown() / "..");
            entered_.reset();
            return ok_status();
        }
        if (held_.size() == 1) return leads_outside(base_shown_, relative_, how_);
        ::close(held_.back());
        held_.pop_back();
        shown_.pop_back();
        entered_.reset();
        return ok_status();
    }

    // Opens one folder part (making it first, when asked) and judges it.
    Status enter(const fs::path& part, const Shown& shown, bool is_last, bool create, mode_t mode) {
        const int flags = (is_last ? kFolderFlags : kPassFlags) | O_NOFOLLOW;
        for (int attempt = 0;; ++attempt) {
            const int fd = ::openat(current(), part.c_str(), flags);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) != 0) {
                    const int err = errno;
                    ::close(fd);
                    return Error::os(err);
                }
                auto judged = judge(Met{current(), part, st, shown, links_}, how_, Role::Passage);
                if (!judged) {
                    ::close(fd);
                    return std::move(judged).take_error();
                }
                // Named before it is held: `shown` may name the part by the
                // folder it is in.
                fs::path named = shown.path();
                held_.push_back(fd);
                shown_.push_back(std::move(named));
                entered_ = std::pair(st.st_dev, st.st_ino);
                return ok_status();
            }
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR) {
                auto followed = follow_if_link(part, shown, Role::Passage);
                if (!followed) return std::move(followed).take_error();
                // The target's parts stand where the link stood.
                if (*followed) return ok_status();
                return Error::os(err);
            }
            // Someone else may make it between the two calls: then it is
            // opened, and judged as anything found there is.
            if (err != ENOENT || !create || attempt > 0) return Error::os(err);
            if (::mkdirat(current(), part.c_str(), mode) != 0 && errno != EEXIST) return Error::last_os();
        }
    }

    // Whether `part` is a link, judged and followed: its target's parts go
    // first in what is left to walk. False when something else stands
    // there (or nothing).
    Result<bool> follow_if_link(const fs::path& part, const Shown& shown, Role role) {
        const int entry = ::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) {
            if (errno == ENOENT) return false;
            return Error::last_os();
        }
        struct stat st {};
        if (::fstat(entry, &st) != 0) {
            const int err = errno;
            ::close(entry);
            return Error::os(err);
        }
        if (!S_ISLNK(st.st_mode)) {
            ::close(entry);
            return false;
        }
        auto judged = judge(Met{current(), part, st, shown, links_}, how_, role);
        if (!judged) {
            ::close(entry);
            return std::move(judged).take_error();
        }
        if (++followed_ > kMaxLinks) {
            ::close(entry);
            return Error::os(ELOOP);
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
        if (target.empty()) return Error::os(ENOENT);
        if (links_ == Links::Scanned) links_ = Links::Named;
        const fs::path to(target);
        if (to.is_absolute()) {
            if (links_ != Links::Named) return leads_outside(base_shown_, relative_, how_);
            const int root = ::open("/", kPassFlags);
            if (root < 0) return Error::last_os();
            held_.push_back(root);
            shown_.push_back("/");
            entered_.reset();
        }
        std::vector<fs::path> parts;
        for (const fs::path& p : to.relative_path())
            if (!p.empty()) parts.push_back(p);
        for (auto p = parts.rbegin(); p != parts.rend(); ++p) todo_.push_back(std::move(*p));
        return true;
    }

    const fs::path& base_shown_;
    const fs::path& relative_;
    Open how_;
    Links links_;
    // The folders walked through, the held one first: a ".." goes back.
    std::vector<int> held_;
    // How each folder past the held one is named, in step with held_.
    std::vector<fs::path> shown_;
    std::vector<fs::path> todo_;
    int followed_ = 0;
    // The device and inode of the folder entered last, while the walk
    // stands in it.
    std::optional<std::pair<dev_t, ino_t>> entered_;
};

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

void HeldFolder::Descriptor::know(dev_t d, ino_t i) const {
    dev.store(d, std::memory_order_relaxed);
    ino.store(i, std::memory_order_relaxed);
    known.store(true, std::memory_order_release);
}

std::optional<std::pair<dev_t, ino_t>> HeldFolder::identity() const {
    if (!fd_ || fd_->fd < 0) return std::nullopt;
    if (!fd_->known.load(std::memory_order_acquire)) {
        struct stat st {};
        if (::fstat(fd_->fd, &st) != 0) return std::nullopt;
        fd_->know(st.st_dev, st.st_ino);
    }
    return std::pair(fd_->dev.load(std::memory_order_relaxed), fd_->ino.load(std::memory_order_relaxed));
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

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::vector<std::string>> list_names(int fd) {
    // A description of its own: listing moves no offset of the held one.
    // Read with getdents64 itself, which a directory stream would only wrap
    // in a stat and two fcntl calls of its own.
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return Error::last_os();
    std::vector<std::string> names;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t n = ::getdents64(listed, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(listed);
            return Error::os(err);
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            at += e->d_reclen;
        }
    }
    ::close(listed);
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


// A file made while the umask let the group or others write it (an older
// velmora's, or one made under umask 002) is set back where it is used.
void keep_others_from_writing(int fd, const struct stat& st, const Shown& shown) {
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    if ((st.st_mode & kOthersWrite) == 0) return;
    if (::fchmod(fd, st.st_mode & 07777 & ~kOthersWrite) == 0) return;
    const Error error = Error::last_os();
    log::warn("velmora::files", "Could not take the write permission of group and others from {}: {}", shown.string(),
              error.display());
}

// The first name in the folder open as `fd` that neither the user nor root
// owns, as "{name} in it is another user's (uid N)"; none when all are.
std::optional<std::string> another_users_entry(int fd) {
    auto names = list_names(fd);
    if (!names) return names.error().display();
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!owned_by_user_or_root(st.st_uid))
            return name + " in it is another user's " + uid_text(st.st_uid);
    }
    return std::nullopt;
}

// A folder is set back as a file is, but only while everything in it is
// the user's or root's: once only its owner may write in it, what another
// user put there while it was shared would count as put there by its
// owner. Looked at again once set back, for a name put there meanwhile.
void keep_others_from_writing_in(int fd, const struct stat& st, const Shown& shown) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    const auto refused = [&](const std::string& why) {
        log::warn("velmora::files", "Could not take the write permission of group and others from {}: {}",
                  shown.string(), why);
    };
    if (auto theirs = another_users_entry(fd)) return refused(*theirs);
    keep_others_from_writing(fd, st, shown);
    struct stat now {};
    if (::fstat(fd, &now) != 0 || (now.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
    if (auto theirs = another_users_entry(fd)) {
        (void)::fchmod(fd, st.st_mode & 07777);
        refused(*theirs);
    }
}

// Ends velmora's own move of a run file aside that a stopped process left
// with both names (Use::FinishAside): the old name goes, as the move's own
// unlink would have taken it; the file is neither read nor set back.
Status finish_move_aside(const Spot& spot, const Shown& shown) {
    if (::unlinkat(spot.holder(), spot.name().c_str(), 0) != 0 && errno != ENOENT) return Error::last_os();
    log::warn("velmora::files",
              "{} was left with a second name by a move aside that was stopped midway; the move is finished",
              shown.string());
    return ok_status();
}

}  // namespace

Result<OpenedFile> HeldFolder::open_file(const fs::path& relative, Open how, mode_t mode) const {
    int flags = open_flags_of(how);
    if (has(how, Open::OwnerWritesOnly)) mode &= ~mode_t(S_IWGRP | S_IWOTH);
    const auto with_status = [](int opened) -> Result<OpenedFile> {
        if (opened < 0) return Error::last_os();
        struct stat st {};
        if (::fstat(opened, &st) != 0) {
            const int err = errno;
            ::close(opened);
            return Error::os(err);
        }
        return OpenedFile(opened, st);
    };
    if (has(how, Open::Unnamed)) {
        auto folder = Walk(fd(), path_, relative, how).to(Last::Folder);
        if (!folder) return std::move(folder).take_error();
        return with_status(::openat(folder->holder(), ".", (flags & ~O_CREAT) | O_TMPFILE | O_CLOEXEC, mode));
    }
    auto parts = parts_below(relative);
    if (!parts || (has(how, Open::ScannedEntry) && parts->size() != 1)) return leads_outside(path_, relative, how);
    if (parts->empty()) {
        // The folder itself, as it was taken when it was reached: only read.
        if (flags != O_RDONLY) return Error::os(EISDIR);
        return with_status(::openat(fd(), ".", kFolderFlags));
    }
    if (has(how, Open::RegularOnly)) flags |= O_NONBLOCK;
    if (names_a_folder(relative)) {
        // As open(2) has it: a name ending in a slash is a folder, and is
        // never made as a file.
        if (flags & O_CREAT) return Error::os(EISDIR);
        flags |= O_DIRECTORY;
    }
    // Nothing is truncated before what stands there is judged: a file of
    // another user's is refused whole.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    auto spot = Walk(fd(), path_, relative, how).to(Last::FollowedName);
    if (!spot) return std::move(spot).take_error();
    const Shown shown(path_, relative);
    const int raw = ::openat(spot->holder(), spot->name().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0) {
        const int err = errno;
        // A planted link or a FIFO without a reader shows up as ELOOP or
        // ENXIO, which say nothing to whoever reads the error: what stands
        // there is looked at again to say it.
        if (has(how, Open::RegularOnly) && (err == ELOOP || err == ENXIO))
            if (auto st = spot->look()) {
                auto judged = judge(Met{spot->holder(), spot->name(), *st, shown}, how, Role::Last);
                if (!judged && !judged.error().is_os()) return std::move(judged).take_error();
            }
        return Error::os(err);
    }
    auto opened = with_status(raw);
    if (!opened) return opened;
    const struct stat& st = opened->status();
    auto judged = judge(Met{spot->holder(), spot->name(), st, shown, spot->links()}, how, Role::Last);
    if (!judged) return std::move(judged).take_error();
    if (*judged == Use::FinishAside) {
        opened = OpenedFile();
        if (auto finished = finish_move_aside(*spot, shown); !finished) return finished.error();
        // As after the whole move: nothing stands there, and an open that
        // creates makes a new file, judged as any other.
        if ((flags & O_CREAT) == 0) return Error::os(ENOENT);
        return open_file(relative, Open(std::uint32_t(how) & ~std::uint32_t(Open::ActedOn)), mode);
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(opened->fd(), 0) != 0) return Error::last_os();
    // Never through a second name: it may be any file of the user's that
    // someone linked there.
    if (has(how, Open::OwnerWritesOnly) && !has(how, Open::PathOnly) && S_ISREG(st.st_mode) && st.st_nlink == 1)
        keep_others_from_writing(opened->fd(), st, shown);
    // Opened without waiting, in case a FIFO stood there. A regular file's
    // reads ignore the flag; one written through the descriptor has it
    // cleared, so that no writer ever sees EAGAIN on a file system that
    // would heed it.
    if (has(how, Open::RegularOnly) && writes(how))
        if (const int now = ::fcntl(opened->fd(), F_GETFL); now >= 0)
            ::fcntl(opened->fd(), F_SETFL, now & ~O_NONBLOCK);
    return opened;
}

Result<HeldFolder> HeldFolder::open_folder(const fs::path& relative, Open how, mode_t mode) const {
    auto parts = parts_below(relative);
    if (!parts || (has(how, Open::ScannedEntry) && parts->size() != 1)) return leads_outside(path_, relative, how);
    if (parts->empty() && !has(how, Open::MarkOrLock)) return *this;
    const bool create = has(how, Open::Create) && !has(how, Open::ScannedEntry);
    if (has(how, Open::OwnerWritesOnly)) mode &= ~mode_t(S_IWGRP | S_IWOTH);
    auto spot = Walk(fd(), path_, relative, how).to(Last::Folder, create, mode);
    if (!spot) return std::move(spot).take_error();
    HeldFolder held(spot->release(), path_ / relative);
    if (held.fd() < 0) return Error::last_os();
    if (spot->identity()) held.fd_->know(spot->identity()->first, spot->identity()->second);
    if (has(how, Open::MarkOrLock)) {
        // Held as a marked folder: judged on the descriptor that is kept.
        struct stat st {};
        if (::fstat(held.fd(), &st) != 0) return Error::last_os();
        auto judged = judge(Met{held.fd(), ".", st, held.path()}, how, Role::Held);
        if (!judged) return std::move(judged).take_error();
    }
    if (has(how, Open::OwnerWritesOnly)) {
        struct stat st {};
        if (::fstat(held.fd(), &st) != 0) return Error::last_os();
        keep_others_from_writing_in(held.fd(), st, held.path());
    }
    return held;
}

Result<struct stat> HeldFolder::stat(const fs::path& relative, Open how) const {
    struct stat st {};
    auto parts = parts_below(relative);
    if (!parts || (has(how, Open::ScannedEntry) && parts->size() != 1)) return leads_outside(path_, relative, how);
    if (parts->empty()) {
        if (::fstat(fd(), &st) != 0) return Error::last_os();
        return st;
    }
    const bool follows = has(how, Open::LinksInside) || has(how, Open::ScannedEntry);
    auto spot = Walk(fd(), path_, relative, how).to(follows ? Last::FollowedName : Last::Name);
    if (!spot) return std::move(spot).take_error();
    const int follow = has(how, Open::LastLinkFollowed) ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(spot->holder(), spot->name().c_str(), &st, follow) != 0) return Error::last_os();
    // A link still there was put there since the walk followed the one it
    // met: it is followed no more than a read would follow it.
    if (follows && S_ISLNK(st.st_mode)) return Error::os(ELOOP);
    // Looked at as what an open of it would meet, where what is asked is
    // the file velmora would use: a library that opens the name itself is
    // told what stands in the way, a scan what it must skip.
    const bool as_open =
        (follows || has(how, Open::RegularOnly) || has(how, Open::OwnOrRoot) || has(how, Open::MarkOrLock) ||
         has(how, Open::ActedOn)) &&
        !has(how, Open::LastLinkFollowed);
    // An output name is looked at as its replacement will judge it.
    const Role role = has(how, Open::OutputName) ? Role::Gone : as_open ? Role::Last : Role::Look;
    auto judged = judge(Met{spot->holder(), spot->name(), st, Shown(path_, relative), spot->links()}, how, role);
    if (!judged) return std::move(judged).take_error();
    if (*judged == Use::FinishAside) {
        if (auto finished = finish_move_aside(*spot, Shown(path_, relative)); !finished) return finished.error();
        return Error::os(ENOENT);
    }
    return st;
}

Result<std::vector<std::string>> HeldFolder::list(const fs::path& relative) const {
    auto folder = open_folder(relative);
    if (!folder) return std::move(folder).take_error();
    return list_names(folder->fd());
}

namespace {

// The name at `spot`, about to go or change: judged as it stands, when
// something stands there.
Status judge_going(const Spot& spot, const Shown& shown, Open how = Open::Read) {
    auto st = spot.look();
    if (!st) return ok_status();
    auto judged = judge(Met{spot.holder(), spot.name(), *st, shown}, how, Role::Gone);
    if (!judged) return std::move(judged).take_error();
    return ok_status();
}

// The name at `spot`, about to go or change, when it is still the file
// velmora made: its owner is not looked at, which a user namespace that
// does not map the user shows as another's.
Status still_made(const Spot& spot, const Shown& shown, const MadeFile& made) {
    auto st = spot.look();
    if (!st) return std::move(st).take_error();
    if (st->st_dev != made.dev || st->st_ino != made.ino)
        return named_refusal(shown, "it is no longer the file velmora made there", Open::Read);
    return ok_status();
}

}  // namespace

Status HeldFolder::rename(const fs::path& from, const fs::path& to, Replace replace,
                          std::optional<MadeFile> made) const {
    auto from_spot = Walk(fd(), path_, from, Open::Read).to(Last::Name);
    if (!from_spot) return std::move(from_spot).take_error();
    auto to_spot = Walk(fd(), path_, to, Open::Read).to(Last::Name);
    if (!to_spot) return std::move(to_spot).take_error();
    if (auto judged = made ? still_made(*from_spot, Shown(path_, from), *made)
                           : judge_going(*from_spot, Shown(path_, from));
        !judged)
        return judged;
    if (replace != Replace::Refused)
        if (auto judged = judge_going(*to_spot, Shown(path_, to),
                                      replace == Replace::OutputName ? Open::OutputName : Open::Read);
            !judged)
            return judged;
    const int a = from_spot->holder();
    const int b = to_spot->holder();
    const char* old_name = from_spot->name().c_str();
    const char* new_name = to_spot->name().c_str();
    if (replace != Replace::Refused) {
        if (::renameat(a, old_name, b, new_name) != 0) return Error::last_os();
        return ok_status();
    }
    int moved = ::renameat2(a, old_name, b, new_name, RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        // A file system that cannot rename without replacing: a second
        // name, which never replaces either, and the first one goes.
        moved = ::linkat(a, old_name, b, new_name, 0);
        if (moved == 0) ::unlinkat(a, old_name, 0);
    }
    if (moved != 0) return Error::last_os();
    return ok_status();
}

Status HeldFolder::link_in(int fd, const fs::path& to) const {
    auto spot = Walk(this->fd(), path_, to, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    // An unnamed file is reached only through /proc: linkat follows that
    // one magic link, never anything at the new name.
    if (::linkat(AT_FDCWD, proc_path_of(fd).c_str(), spot->holder(), spot->name().c_str(), AT_SYMLINK_FOLLOW) != 0)
        return Error::last_os();
    return ok_status();
}

Status HeldFolder::remove(const fs::path& relative, Remove what) const {
    auto spot = Walk(fd(), path_, relative, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    // What cannot be looked at cannot be removed either (nothing there,
    // most often: a clean-up of what a killed writer may have left).
    auto st = spot->look();
    if (!st) return std::move(st).take_error();
    if (auto judged = judge(Met{spot->holder(), spot->name(), *st, Shown(path_, relative)}, Open::Read, Role::Gone);
        !judged)
        return std::move(judged).take_error();
    if (::unlinkat(spot->holder(), spot->name().c_str(), what == Remove::Folder ? AT_REMOVEDIR : 0) != 0)
        return Error::last_os();
    return ok_status();
}

Status HeldFolder::remove_made(const fs::path& relative, const MadeFile& made) const {
    auto spot = Walk(fd(), path_, relative, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    if (Status own = still_made(*spot, Shown(path_, relative), made); !own) return own;
    if (::unlinkat(spot->holder(), spot->name().c_str(), 0) != 0) return Error::last_os();
    return ok_status();
}

Status HeldFolder::empty(const fs::path& relative) const {
    auto folder = open_folder(relative);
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

std::optional<std::string> HeldFolder::socket_address(const fs::path& name) const {
    const auto via = proc_path();
    if (!via) return std::nullopt;
    std::string address = *via + "/" + name.string();
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return address;
}

Result<MadeFolder> HeldFolder::make_private_folder(std::string_view prefix) const {
    // Made right in the folder held, never by its name, which may lead
    // elsewhere by now.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kTries = 100;
    for (int attempt = 0;; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return Error::last_os();
        std::string name(prefix);
        for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
        if (::mkdirat(fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < kTries) continue;
            return Error::last_os();
        }
        MadeFolder made{name, std::nullopt};
        // Whatever stands at the name by now: the folder made, or what
        // someone moved there in the meantime (a link is refused; a folder
        // of theirs, or one of ours others may enter, is not taken).
        if (auto folder = open_folder(made.name, Open::MarkOrLock)) made.folder = std::move(*folder);
        return made;
    }
}

Result<HeldFolder> HeldFolder::open_private(const fs::path& path) {
    auto base = open(path);
    if (!base && base.error().os_code() == ENOTDIR) return Error::msg(path.string() + " is not a folder");
    if (!base) return base;
    auto at = base->resolved_path();
    if (!at) return std::move(at).take_error();
    HeldFolder held(::fcntl(base->fd(), F_DUPFD_CLOEXEC, 0), *at);
    if (held.fd() < 0) return Error::last_os();
    // Up by descriptor, to the folder whose ".." is itself: what is judged
    // is what the path leads through, whatever is renamed meanwhile.
    int current = ::fcntl(base->fd(), F_DUPFD_CLOEXEC, 0);
    if (current < 0) return Error::last_os();
    fs::path shown = *at;
    for (Role role = Role::Base;; role = Role::Above) {
        struct stat st {}, up_st {};
        if (::fstat(current, &st) != 0) {
            const int err = errno;
            ::close(current);
            return Error::os(err).context(shown.string());
        }
        auto judged = judge(Met{current, shown, st, shown}, Open::Read, role);
        const int up = judged ? ::openat(current, "..", kPassFlags) : -1;
        const int err = errno;
        ::close(current);
        if (!judged) return std::move(judged).take_error();
        if (up < 0) return Error::os(err).context(shown.parent_path().string());
        if (::fstat(up, &up_st) != 0 || (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino)) {
            ::close(up);
            break;
        }
        current = up;
        shown = shown.parent_path();
    }
    return held;
}

Result<fs::path> HeldFolder::resolved_path() const { return resolved_path_of_fd(fd(), path_); }

// What a library that calls the system by name asks besides opens, stats
// and removals: looked at or made where the walk stands, nothing judged
// (nothing is used through these: an open of the name judges what stands
// there).

Status HeldFolder::access(const fs::path& relative, int mode) const {
    auto spot = Walk(fd(), path_, relative, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    auto st = spot->look();
    if (!st) return std::move(st).take_error();
    if (S_ISLNK(st->st_mode)) return Error::os(ELOOP);
    if (::faccessat(spot->holder(), spot->name().c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
    return ok_status();
}

Status HeldFolder::make_folder(const fs::path& relative, mode_t mode) const {
    auto spot = Walk(fd(), path_, relative, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    if (::mkdirat(spot->holder(), spot->name().c_str(), mode) != 0) return Error::last_os();
    return ok_status();
}

Result<std::string> HeldFolder::read_link(const fs::path& relative) const {
    auto spot = Walk(fd(), path_, relative, Open::Read).to(Last::Name);
    if (!spot) return std::move(spot).take_error();
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(spot->holder(), spot->name().c_str(), target.data(), target.size());
    if (n < 0) return Error::last_os();
    if (std::size_t(n) >= target.size()) return Error::os(ENAMETOOLONG);
    target.resize(std::size_t(n));
    return target;
}

// ---- Names that stand for the user's own files, and the folders above

namespace {

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Writers writers_of(Use use) {
    if (use == Use::TakeOwnedByAnother) return Writers::AnotherOwner;
    if (use == Use::TakeWritableByOthers) return Writers::OtherUsers;
    return Writers::UserOrRoot;
}

// A process's own descriptors, its working folder and the like are links
// of /proc whose text need not be a path.
bool on_proc(int fd) {
    struct statfs fs_info {};
    return ::fstatfs(fd, &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC;
}

// The text of the link open (O_PATH|O_NOFOLLOW) as `entry`.
Result<std::string> text_of_link(int entry, const struct stat& st) {
    std::string text(st.st_size > 0 ? std::size_t(st.st_size) + 1 : std::size_t(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(entry, "", text.data(), text.size());
    if (n < 0) return Error::last_os();
    if (std::size_t(n) >= text.size()) return Error::os(ESTALE);
    text.resize(std::size_t(n));
    if (text.empty()) return Error::os(ENOENT);
    return text;
}

}  // namespace

Result<HeldFolder> HeldFolder::working_folder(fs::path shown) {
    const int fd = ::open(".", kPassFlags);
    if (fd < 0) return Error::last_os();
    return HeldFolder(fd, std::move(shown));
}

Result<HeldFolder> HeldFolder::above(fs::path shown) const {
    const int fd = ::openat(this->fd(), "..", kPassFlags);
    if (fd < 0) return Error::last_os();
    return HeldFolder(fd, std::move(shown));
}

bool HeldFolder::is(const HeldFolder& other) const {
    const auto a = identity();
    return a && a == other.identity();
}

std::optional<std::string> HeldFolder::proc_path() const {
    std::string via = proc_path_of(fd());
    struct stat reached {}, held {};
    if (::stat(via.c_str(), &reached) != 0 || ::fstat(fd(), &held) != 0 || !same_inode(reached, held))
        return std::nullopt;
    return via;
}

Result<OwnedName> HeldFolder::owned(const fs::path& name, Whose whose, std::optional<fs::path> shown) const {
    if (name.empty() || name.native().find('/') != std::string::npos) return Error::os(EINVAL);
    OwnedName found;
    found.shown_ = shown ? std::move(*shown) : path_ / name;
    const Open past_links = whose == Whose::Settings          ? Open::Settings
                            : whose == Whose::LinksAndDevices ? Open::OutputName
                                                              : Open::Read;
    HeldFolder holder = *this;
    fs::path at = name;
    for (int hop = 0;; ++hop) {
        if (hop > kMaxLinks) return Error::os(ELOOP);
        const int entry = ::openat(holder.fd(), at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) {
            if (errno != ENOENT) return Error::last_os();
            found.folder_ = std::move(holder);
            found.name_ = std::move(at);
            return found;
        }
        auto held = std::make_shared<const Descriptor>(entry);
        struct stat st {};
        if (::fstat(entry, &st) != 0) return Error::last_os();
        // The name itself by the caller's rule; past a link, its target is
        // the person's choice, as a named folder is, save what would lead
        // the data on or hold it up, and who could change a settings file.
        const fs::path shown_here = hop == 0 ? found.shown_ : holder / at;
        const Open rule = hop == 0 && whose != Whose::LinksAndDevices ? past_links | Open::OwnOrRoot : past_links;
        auto use = judge(Met{holder.fd(), at, st, shown_here, Links::Named, entry}, rule, Role::Named);
        if (!use) return std::move(use).take_error();
        if (!S_ISLNK(st.st_mode)) {
            found.folder_ = std::move(holder);
            found.name_ = std::move(at);
            found.entry_ = std::move(held);
            found.st_ = st;
            found.writers_ = writers_of(*use);
            return found;
        }
        auto text = text_of_link(entry, st);
        if (!text) return std::move(text).take_error();
        if (hop == 0) found.first_link_ = *text;
        if (on_proc(holder.fd())) {
            // Where the text names another file than the kernel reaches (a
            // pipe, a socket, a file deleted since), only the kernel can
            // follow the link.
            const int reached = ::openat(holder.fd(), at.c_str(), O_PATH | O_CLOEXEC);
            if (reached < 0) return Error::last_os();
            auto reached_held = std::make_shared<const Descriptor>(reached);
            struct stat now {}, by_text {};
            if (::fstat(reached, &now) != 0) return Error::last_os();
            if (::fstatat(holder.fd(), text->c_str(), &by_text, 0) != 0 || !same_inode(now, by_text)) {
                // A settings file is judged where the kernel leads (a file
                // deleted since it was opened); an output there is the
                // process's own stream.
                if (whose == Whose::Settings) {
                    auto reached_use =
                        judge(Met{holder.fd(), at, now, holder / at, Links::Named, reached}, past_links, Role::Named);
                    if (!reached_use) return std::move(reached_use).take_error();
                    found.writers_ = writers_of(*reached_use);
                }
                found.folder_ = std::move(holder);
                found.name_ = std::move(at);
                found.entry_ = std::move(reached_held);
                found.st_ = now;
                found.kernel_follows_ = true;
                return found;
            }
        }
        const fs::path to(*text);
        fs::path parent = to.parent_path();
        fs::path last = to.filename();
        if (last.empty() || last == "." || last == "..") {
            parent = to;
            last = ".";
        }
        if (!parent.empty()) {
            const int next = ::openat(holder.fd(), parent.c_str(), kPassFlags);
            if (next < 0) return Error::last_os();
            holder = HeldFolder(next, holder / parent);
        }
        at = std::move(last);
    }
}

Result<HeldFolder> OwnedName::open_folder() const {
    if (!entry_) return Error::os(ENOENT);
    if (!S_ISDIR(st_.st_mode)) return Error::os(ENOTDIR);
    const int fd = ::openat(entry_->fd, ".", kFolderFlags);
    if (fd < 0) return Error::last_os();
    return HeldFolder(fd, shown_);
}

Result<int> OwnedName::open(int flags) const {
    if (!entry_) return Error::os(ENOENT);
    const int fd =
        ::openat(folder_.fd(), name_.c_str(), flags | O_CLOEXEC | (kernel_follows_ ? 0 : O_NOFOLLOW), 0666);
    if (fd < 0) return Error::last_os();
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : same_inode(st, st_) ? 0 : ESTALE;
    if (err != 0) {
        ::close(fd);
        return Error::os(err);
    }
    return fd;
}

Result<int> OwnedName::reopen(int flags) const {
    if (!entry_) return Error::os(ENOENT);
    const std::string via = proc_path_of(entry_->fd);
    struct stat reached {};
    if (::stat(via.c_str(), &reached) != 0 || !same_inode(reached, st_)) return open(flags);
    const int fd = ::open(via.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    return fd;
}

HeldFolder OwnedName::folder_to_write() const {
    // A folder reached only to pass through cannot be flushed: the same
    // folder, opened from that descriptor, where it may be read.
    if (const int readable = ::openat(folder_.fd(), ".", kFolderFlags); readable >= 0)
        return HeldFolder(readable, folder_.path_);
    return folder_;
}

}  // namespace velmora

namespace velmora {

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
        st_ = other.st_;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_and_close(Result<OpenedFile> opened) {
    if (!opened) return std::move(opened).take_error();
    const off_t size = opened->status().st_size;
    return read_to_end(opened->fd(), size > 0 ? std::size_t(size) : 0);
}

int OpenedFile::release() { return std::exchange(fd_, -1); }

Status OpenedFile::close() {
    if (fd_ < 0) return ok_status();
    if (::close(std::exchange(fd_, -1)) != 0) return Error::last_os();
    return ok_status();
}

void forget_judged_ids() { delete g_judged_ids.exchange(nullptr, std::memory_order_acq_rel); }

bool judged_as_system_root() {
    const Ids& ids = judged_ids();
    return ids.user == 0 && !ids.in_namespace;
}

bool is_the_user(uid_t uid) {
    const Ids& ids = judged_ids();
    return uid == ids.user && !(ids.in_namespace && ids.user == ids.overflow);
}

bool owned_by_user_or_root(uid_t uid) { return uid == 0 || is_the_user(uid); }

FolderRoad road_over_file(const struct stat& folder, const struct stat& file) {
    if ((folder.st_mode & S_ISVTX) == 0) return FolderRoad::Replace;
    if (is_the_user(file.st_uid) || is_the_user(folder.st_uid)) return FolderRoad::Replace;
    // Root's `/tmp` and another user's file in it show as the same uid.
    const Ids& ids = judged_ids();
    if (ids.in_namespace && file.st_uid == ids.overflow) return FolderRoad::Refused;
    return file.st_uid == folder.st_uid ? FolderRoad::InPlace : FolderRoad::Refused;
}

const char* writers_reason(Writers writers) {
    switch (writers) {
    case Writers::UserOrRoot:
        break;
    case Writers::AnotherOwner:
        return "owned by another user";
    case Writers::OtherUsers:
        return "writable by other users";
    }
    return nullptr;
}

}  // namespace velmora
