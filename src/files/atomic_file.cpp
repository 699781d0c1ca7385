#include "files/atomic_file.hpp"
#include "basics/file_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A name beside `target` that nothing is likely to hold: hidden, and ending
// in random letters, so a planted name meets O_EXCL and another is tried.
fs::path fresh_sibling_name(const fs::path& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 12> raw{};
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    std::string name = "." + target.filename().string() + ".";
    for (unsigned char c : raw) name += kLetters[c % (sizeof(kLetters) - 1)];
    return name;
}

constexpr int kNameAttempts = 100;
constexpr std::size_t kSiblingLetters = 12;

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `entry` is a name fresh_sibling_name gives: "." NAME "." and 12
// letters or digits. NAME is returned, or nothing.
std::optional<std::string_view> sibling_target(std::string_view entry) {
    if (entry.size() < kSiblingLetters + 3 || entry.front() != '.') return std::nullopt;
    const std::size_t dot = entry.size() - kSiblingLetters - 1;
    if (entry[dot] != '.') return std::nullopt;
    for (char c : entry.substr(dot + 1))
        if (!letter_or_digit(c)) return std::nullopt;
    return entry.substr(1, dot - 1);
}

// When the folder `dir` was made, where its file system keeps that
// (seconds, nanoseconds): with its device and inode it tells the folder
// from a later one that was given the same inode.
std::optional<std::pair<std::int64_t, std::uint32_t>> birth_time(const HeldFolder& dir) {
    const auto path = dir.proc_path();
    if (!path) return std::nullopt;
    struct statx stx {};
    if (::statx(AT_FDCWD, path->c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0) return std::nullopt;
    if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    return std::pair<std::int64_t, std::uint32_t>(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

// The names of `dir` that fresh_sibling_name gives, by the target each was
// meant for.
using SiblingsByTarget = std::map<std::string, std::vector<std::string>>;
SiblingsByTarget list_siblings(const HeldFolder& dir) {
    SiblingsByTarget by_target;
    if (auto names = dir.list())
        for (std::string& name : *names)
            if (auto of = sibling_target(name)) by_target[std::string(*of)].push_back(std::move(name));
    return by_target;
}

// The siblings of each folder this process writes in that a killed writer
// may have left, by the target they were meant for: the folder is listed
// once, at its first write, so that writing many files into one folder
// costs no listing each. Left behind later by another process, one waits
// for the next process that writes that name, or the next sync of its run.
// A folder is known by its device, inode and birth time: a new folder that
// got the inode of a removed one is listed afresh, and one whose file
// system keeps no birth time is listed at every write.
class LeftSiblings {
public:
    // Those of `target` in `dir` not yet judged, taken out of the list.
    std::vector<std::string> take(const HeldFolder& dir, const fs::path& target) {
        const auto key = dir.identity();
        if (!key) return {};
        const auto born = birth_time(dir);
        std::lock_guard lock(mu_);
        Folder& folder = folders_[*key];
        if (!folder.listed || !born || folder.born != born) {
            folder.by_target = list_siblings(dir);
            folder.listed = true;
            folder.born = born;
        }
        auto found = folder.by_target.find(target.string());
        if (found == folder.by_target.end()) return {};
        std::vector<std::string> out = std::move(found->second);
        folder.by_target.erase(found);
        return out;
    }

    // One that is in use still (a live writer's): judged again next time.
    void keep(const HeldFolder& dir, const fs::path& target, std::string name) {
        const auto key = dir.identity();
        if (!key) return;
        std::lock_guard lock(mu_);
        folders_[*key].by_target[target.string()].push_back(std::move(name));
    }

private:
    struct Folder {
        bool listed = false;
        std::optional<std::pair<std::int64_t, std::uint32_t>> born;
        SiblingsByTarget by_target;
    };
    std::mutex mu_;
    std::map<std::pair<dev_t, ino_t>, Folder> folders_;
};

LeftSiblings& left_siblings() {
    static LeftSiblings* siblings = new LeftSiblings;  // never destroyed: writers run until the process ends
    return *siblings;
}

enum class Judged { Removed, InUse, NotOurs };

// Removes the sibling `name` of `dir` when a killed writer left it: a
// regular file of the user's with one link that no live writer holds
// locked, still the one judged when its name goes. Anything else stays.
Judged remove_if_left(const HeldFolder& dir, const std::string& name) {
    // A sibling is the user's own regular file with one link wherever its
    // folder stands, as a lock is: the judge refuses anything else.
    auto opened = dir.open_file(name, Open::Read | Open::RegularOnly | Open::MarkOrLock);
    if (!opened) return Judged::NotOurs;
    if (::flock(opened->fd(), LOCK_EX | LOCK_NB) != 0) return Judged::InUse;
    const struct stat& st = opened->status();
    if (auto now = dir.stat(name); now && now->st_dev == st.st_dev && now->st_ino == st.st_ino)
        if (dir.remove(name)) return Judged::Removed;
    return Judged::NotOurs;
}

// What killed writers of `target` left beside it goes before this one
// writes.
void remove_left_siblings(const HeldFolder& dir, const fs::path& target) {
    for (std::string& name : left_siblings().take(dir, target))
        if (remove_if_left(dir, name) == Judged::InUse) left_siblings().keep(dir, target, std::move(name));
}

}  // namespace

std::vector<std::string> sweep_left_siblings(const HeldFolder& dir, const std::vector<std::string>& targets) {
    std::vector<std::string> removed;
    SiblingsByTarget listed = list_siblings(dir);
    for (const std::string& target : targets) {
        auto found = listed.find(target);
        if (found == listed.end()) continue;
        for (std::string& name : found->second)
            if (remove_if_left(dir, name) == Judged::Removed) removed.push_back(std::move(name));
    }
    return removed;
}

namespace {

// Locks the file `fd` for as long as it has a sibling's name, through a
// descriptor of its own (-1 when none can be had: the file is then only
// unlocked).
int lock_sibling(int fd) {
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) return -1;
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    return lock;
}

// `still_open`: whether the file's other descriptor stays open (a log
// appended to): then the lock goes now, not with the last descriptor;
// otherwise closing this one, the last, lets it go.
void unlock_sibling(int& lock, bool still_open) {
    if (lock < 0) return;
    if (still_open) (void)::flock(lock, LOCK_UN);
    ::close(std::exchange(lock, -1));
}

// The system's error `cause`, met doing `operation` to `target`: named, or
// alone for a caller that words it its own way.
Error failure(const Error& cause, std::string_view operation, const fs::path& target,
              const AtomicFileOptions& options) {
    return options.name_in_errors ? file_error(cause, operation, target.string()) : cause;
}

// Gives the unnamed file `fd` a fresh name in `dir` beside `target` (linkat
// never follows or replaces what is at the new name).
Result<fs::path> name_unnamed_file(int fd, const HeldFolder& dir, const fs::path& target, const fs::path& shown,
                                   const AtomicFileOptions& options) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path name = fresh_sibling_name(target);
        Status linked = dir.link_in(fd, name);
        if (linked) return name;
        if (linked.error().os_code() != EEXIST) return failure(linked.error(), "create", shown, options);
    }
    return failure(Error::os(EEXIST), "create", shown, options);
}

// The process's umask, read where it can be without changing it (Linux
// 4.7 and later show it in /proc); elsewhere set to the strictest for the
// instant it is read.
mode_t process_umask() {
    char text[512];
    ssize_t n = -1;
    if (const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
        n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
    }
    if (n > 0) {
        const std::string_view status(text, std::size_t(n));
        constexpr std::string_view kUmask = "\nUmask:\t";
        if (const std::size_t at = status.find(kUmask); at != std::string_view::npos) {
            unsigned mask = 0;
            const char* from = status.data() + at + kUmask.size();
            const auto [end, ec] = std::from_chars(from, status.data() + status.size(), mask, 8);
            if (ec == std::errc() && end != from && *end == '\n') return mode_t(mask & 0777);
        }
    }
    const mode_t mask = ::umask(0077);
    ::umask(mask);
    return mask;
}

// Linking an unnamed file in goes through /proc: without it, named files.
// Looked at once: whether /proc is there does not change while velmora runs.
bool can_link_unnamed_files() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

namespace detail {
std::atomic<void (*)()> on_atomic_sibling_named{nullptr};
}  // namespace detail

fs::path atomic_temp_path(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

namespace {

Status write_whole(Result<AtomicFileWriter> writer, std::string_view data) {
    if (!writer) return writer.error();
    if (auto written = writer->append(data); !written) return written;
    return writer->commit();
}

}  // namespace

Status write_file_atomically(const HeldFolder& folder, const fs::path& relative, std::string_view data,
                             const AtomicFileOptions& options) {
    return write_whole(AtomicFileWriter::open(folder, relative, options), data);
}

Result<AtomicFileWriter> AtomicFileWriter::open(const HeldFolder& folder, const fs::path& relative,
                                                const AtomicFileOptions& options) {
    const fs::path shown = folder / relative;
    auto dir = folder.open_folder(relative.parent_path());
    if (!dir) {
        // A refusal names what it met; the system's reason names the target.
        if (!dir.error().is_os()) return std::move(dir).take_error();
        return failure(dir.error(), "create", shown, options);
    }
    return open_in(std::move(*dir), relative.filename(), shown, options);
}

Result<AtomicFileWriter> AtomicFileWriter::open_in(HeldFolder dir, fs::path name, fs::path shown,
                                                   const AtomicFileOptions& options) {
    AtomicFileWriter w;
    w.dir_ = std::move(dir);
    w.name_ = std::move(name);
    w.path_ = std::move(shown);
    w.options_ = options;
    remove_left_siblings(*w.dir_, w.name_);
    const Open mode_rule = options.owner_writes_only ? Open::OwnerWritesOnly : Open::Read;
    // An output is no one else's to read before it is complete.
    const mode_t made_mode = options.output_name ? 0600 : options.mode;
    const auto take = [&w](OpenedFile made) {
        w.made_ = MadeFile{made.status().st_dev, made.status().st_ino};
        w.fd_ = made.release();
    };
    if (can_link_unnamed_files())
        if (auto unnamed = w.dir_->open_file({}, Open::Unnamed | Open::ReadWrite | mode_rule, made_mode))
            take(std::move(*unnamed));
    if (w.fd_ < 0) {
        // A file system without unnamed files.
        Error last = Error::os(EEXIST);
        for (int attempt = 0; attempt < kNameAttempts && w.fd_ < 0; ++attempt) {
            fs::path temp = fresh_sibling_name(w.name_);
            auto made = w.dir_->open_file(temp, Open::ReadWrite | Open::Create | Open::Exclusive | mode_rule,
                                           made_mode);
            if (made) {
                take(std::move(*made));
                w.temp_ = std::move(temp);
                w.sibling_lock_ = lock_sibling(w.fd_);
                if (w.sibling_lock_ < 0) {
                    Error e = failure(Error::last_os(), "create", w.path_, options);
                    w.abandon();
                    return e;
                }
                break;
            }
            last = std::move(made).take_error();
            if (last.os_code() != EEXIST) break;
        }
        if (w.fd_ < 0) return failure(last, "create", w.path_, options);
    }
    if (options.exact_mode && !options.output_name && ::fchmod(w.fd_, options.mode) != 0) {
        Error e = failure(Error::last_os(), "create", w.path_, options);
        w.abandon();
        return e;
    }
    return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept { *this = std::move(other); }

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this == &other) return *this;
    abandon();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    options_ = other.options_;
    made_ = other.made_;
    fd_ = std::exchange(other.fd_, -1);
    sibling_lock_ = std::exchange(other.sibling_lock_, -1);
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Still open through the lock's descriptor: the name is removed only
    // while it is the file made.
    if (!temp_.empty() && dir_) (void)dir_->remove_made(temp_, made_);
    temp_.clear();
    unlock_sibling(sibling_lock_, false);
}

Status AtomicFileWriter::append(std::string_view data) {
    if (fd_ < 0) return Error::os(EBADF);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = failure((n < 0 ? Error::last_os() : Error::os(EIO)), "write", path_, options_);
            abandon();
            return e;
        }
        p += n;
        left -= std::size_t(n);
    }
    return ok_status();
}

Result<int> AtomicFileWriter::finish(bool replace, bool keep_open) {
    if (fd_ < 0) return Error::os(EBADF);
    auto fail = [this](Error e) -> Error {
        abandon();
        return e;
    };
    if (options_.durable && ::fsync(fd_) != 0) return fail(failure(Error::last_os(), "write", path_, options_));
    // An output takes its bits only as it takes the name.
    if (options_.output_name) {
        const mode_t bits = options_.exact_mode ? options_.mode : options_.mode & ~process_umask();
        if (::fchmod(fd_, bits & 0777) != 0) return fail(failure(Error::last_os(), "create", path_, options_));
    }
    // A name already taken leaves a new file's writer as it was: the
    // caller may try another name.
    if (!replace && temp_.empty()) {
        // Straight to the target: linkat fails when anything is there.
        if (Status linked = dir_->link_in(fd_, name_); !linked) {
            if (linked.error().os_code() == EEXIST) return std::move(linked).take_error();
            return fail(failure(linked.error(), "create", path_, options_));
        }
    } else {
        if (temp_.empty()) {
            // Locked before it has a name: no clean-up may take it for one
            // a killed writer left. The lock's descriptor keeps the file
            // open, and so its inode its own, until the rename.
            sibling_lock_ = lock_sibling(fd_);
            if (sibling_lock_ < 0) return fail(failure(Error::last_os(), "create", path_, options_));
            auto named = name_unnamed_file(fd_, *dir_, name_, path_, options_);
            if (!named) return fail(named.error());
            temp_ = std::move(*named);
        }
        if (auto seam = detail::on_atomic_sibling_named.load()) seam();
        // A write error can show only at the close: before the target changes.
        if (replace && !keep_open && ::close(std::exchange(fd_, -1)) != 0)
            return fail(failure(Error::last_os(), "write", path_, options_));
        // Without replacing, the named file moves only where nothing is.
        const Replace rule = !replace ? Replace::Refused : options_.output_name ? Replace::OutputName : Replace::Allowed;
        Status moved = dir_->rename(temp_, name_, rule, made_);
        if (!moved) {
            if (!replace && moved.error().os_code() == EEXIST) return std::move(moved).take_error();
            return fail(failure(moved.error(), replace ? "replace" : "create", path_, options_));
        }
        temp_.clear();
        unlock_sibling(sibling_lock_, fd_ >= 0);
    }
    if (options_.durable) (void)dir_->sync();
    if (keep_open) return std::exchange(fd_, -1);
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return failure(Error::last_os(), "write", path_, options_);
    return -1;
}

void AtomicFileWriter::rename_target(const fs::path& name) {
    path_ = path_.parent_path() / name;
    name_ = name;
}

Result<int> AtomicFileWriter::commit_keeping_open() { return finish(true, true); }

Status AtomicFileWriter::commit() {
    auto done = finish(true, false);
    if (!done) return done.error();
    return ok_status();
}

Status AtomicFileWriter::commit_as_new() {
    auto done = finish(false, false);
    if (!done) return done.error();
    return ok_status();
}

}  // namespace velmora
