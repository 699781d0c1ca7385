#include "cli/metric_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "console/output.hpp"
#include "files/output_name.hpp"
#include "files/temp_file.hpp"
#include "basics/text.hpp"
#include "basics/file_error.hpp"

namespace velmora {

namespace {

// The null device keeps nothing, so nothing can be left half written in
// it: spooling what goes there would only cost time and room.
bool is_null_device(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// A reader blocked on a FIFO waits for a writer to come and go: opening it
// without waiting (no reader: nothing to end) and closing it gives the
// reader its end of file. Only the FIFO judged is opened.
void release_fifo_reader(const OwnedName& fifo) {
    if (auto fd = fifo.reopen(O_WRONLY | O_NONBLOCK | O_NOCTTY)) ::close(*fd);
}

// A pipe takes 64 KiB at a time unless asked: the spool pours into it in
// pieces of a megabyte, each a single wake-up of its reader. Only as large
// as an unprivileged process may ask; a refusal keeps the pipe as it is.
void widen_pipe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// What the output waits in had no room: for standard output, a pipe or a
// device the two ways around it; for a file written in place (its folder
// forbids a new one), only a larger temporary folder.
Error spool_full_error(bool in_place) {
    return Error::msg(fmt::format(
        "No space left in {} (TMPDIR) to hold the output until it is complete: {}", temp_folder().string(),
        in_place ? "set TMPDIR to a folder on a larger file system"
                 : "write it to a file with -o FILE, or set TMPDIR to a folder with more room"));
}

// How the file open as `file_fd` takes new content where it lies, as the
// folder that holds it allows (road_over_file).
FolderRoad road_in_folder(const HeldFolder& dir, int file_fd) {
    struct stat file {};
    auto folder = dir.stat();
    // What cannot be seen is left to the opens, which say what they meet.
    if (::fstat(file_fd, &file) != 0 || !folder) return FolderRoad::Replace;
    return road_over_file(*folder, file);
}

// A file written in place shows the new content at each of its names: one
// of another user's may be their way to read it, and one the user keeps
// would lose the old content. Only a file of one name is written so.
Status one_name_to_write_in_place(int fd, const std::string& target) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::last_os();
    if (st.st_nlink != 1) return Error::msg(fmt::format("{}: it has {} links", target, st.st_nlink));
    return ok_status();
}

// The complete data at `from` over the file open at `to` (at its start),
// which then ends where the data does. The room is reserved before the
// first byte changes, so a full disk leaves the old content whole. Where
// the file system cannot reserve room, a full disk may leave the file
// partly written, as the shell's `>` would; a write that fails halfway
// cuts the file where it stopped, so what remains is the start of the new
// data, never that followed by the old content's end (a write that fails
// before its first byte leaves the old content as it was).
Status overwrite_in_place(int from, int to, std::uint64_t size) {
    if (size > 0) {
        int reserved;
        do {
            reserved = ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
        } while (reserved != 0 && errno == EINTR);
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return Error::last_os();
    }
    Status s = copy_file_to_fd(from, to);
    if (!s) {
        const off_t written = ::lseek(to, 0, SEEK_CUR);
        if (written > 0) (void)::ftruncate(to, written);
        return s;
    }
    if (::ftruncate(to, off_t(size)) != 0) return Error::last_os();
    return ok_status();
}

}  // namespace

void release_output_reader(const std::string& target) {
    if (target == "-") return;
    auto at = output_name(target);
    if (!at || !at->exists() || !S_ISFIFO(at->status().st_mode)) return;
    release_fifo_reader(*at);
}

std::string output_file_slug(std::string_view name) {
    std::string out;
    bool in_run = false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c = next_utf8_scalar(name, i);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return "output";
    std::size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string default_export_target(std::string_view format, std::string_view stem) {
    if (format == "arrow_stream") return fmt::format("{}.arrows", stem);
    if (format == "json" || format == "csv") return "-";
    return fmt::format("{}.{}", stem, format);
}

Result<PendingOutput> PendingOutput::begin(std::string target) {
    // A standard stream, however it is named, takes nothing when it was closed.
    if (Status s = check_output_target(target); !s) return std::move(s).take_error();
    PendingOutput out(std::move(target));
    Status s = ok_status();
    if (out.target_ != "-") {
        s = out.open_file();
    } else if (struct stat st {}; ::fstat(STDOUT_FILENO, &st) == 0 && is_null_device(st)) {
        out.held_fd_ = STDOUT_FILENO;
        out.direct_ = true;
    } else {
        s = out.open_spool();
    }
    if (!s) return std::move(s).take_error();  // a FIFO's reader is let go with `out`
    return out;
}

Status PendingOutput::open_file() {
    // The name is judged once, where it stands, and everything after goes
    // to what was judged there.
    auto at = output_name(target_);
    if (!at) {
        if (!at.error().is_os()) return std::move(at).take_error();
        return file_error(at.error(), "create", target_);
    }
    at_ = std::move(*at);
    if (!at_->exists()) return open_regular(0666);
    const struct stat& st = at_->status();
    if (S_ISREG(st.st_mode)) {
        // Refused as the shell refuses it: by the open that would write it
        // in place, which also holds it for that case.
        auto held = at_->open(O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (!held) return file_error(held.error(), "write", target_);
        held_fd_ = *held;
        owns_held_ = true;
        return open_regular(st.st_mode & 0777);
    }
    // Nothing could be put in a folder's place: refused before anything is
    // asked, rather than once the whole reply has been downloaded.
    if (S_ISDIR(st.st_mode)) return file_error(Error::os(EISDIR), "create", target_);
    if (is_null_device(st)) {
        auto held = at_->open(O_WRONLY | O_NOCTTY);
        if (!held) return file_error(held.error(), "create", target_);
        held_fd_ = *held;
        owns_held_ = direct_ = true;
        return ok_status();
    }
    fifo_waiting_ = S_ISFIFO(st.st_mode);
    return open_spool();
}

Status PendingOutput::open_regular(mode_t mode) {
    bool exact = held_fd_ >= 0;
    if (held_fd_ >= 0) {
        switch (road_in_folder(at_->folder(), held_fd_)) {
            case FolderRoad::Refused: return file_error(Error::os(EACCES), "write", target_);
            case FolderRoad::InPlace: return open_in_place();
            case FolderRoad::Replace: break;
        }
        // Judged now as its replacement will be: whatever the target's
        // status refuses is refused before anything is asked.
        if (auto judged = at_->folder().stat(at_->name(), Open::OutputName); !judged && !judged.error().is_os())
            return std::move(judged).take_error();
        // The user's own file of more than one name is replaced as a new
        // name is: its bits may be those of a file of the user's that
        // another user linked there, never chosen for this one.
        if (at_->status().st_nlink != 1) {
            mode = 0666;
            exact = false;
        }
    }
    // A new file gets the default mode under the umask; a replaced one the
    // permission bits it had, exactly. Never a set-user-id, set-group-id or
    // sticky bit: the new file belongs to whoever ran the command, and would
    // lend that user's rights to content the old owner never chose.
    const AtomicFileOptions options{.mode = mode, .exact_mode = exact, .name_in_errors = false, .output_name = true};
    auto writer = AtomicFileWriter::open(at_->folder_to_write(), at_->name(), options);
    if (!writer) {
        const int code = writer.error().os_code().value_or(0);
        if (held_fd_ >= 0 && (code == EACCES || code == EPERM)) return open_in_place();
        if (!writer.error().is_os()) return std::move(writer).take_error();
        return file_error(writer.error(), "create", target_);
    }
    // The old file stays open: should its folder refuse the new one its
    // place after all, the data is written into it instead.
    replacement_ = std::move(*writer);
    return ok_status();
}

Status PendingOutput::open_in_place() {
    if (Status alone = one_name_to_write_in_place(held_fd_, target_); !alone)
        return file_error(alone.error(), "write", target_);
    return open_spool();
}

Status PendingOutput::open_spool() {
    auto spool = TempFile::create();
    if (!spool) return std::move(spool).take_error();
    spool_ = std::move(*spool);
    return ok_status();
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : target_(std::move(other.target_)),
      at_(std::exchange(other.at_, std::nullopt)),
      replacement_(std::exchange(other.replacement_, std::nullopt)),
      spool_(std::exchange(other.spool_, std::nullopt)),
      held_fd_(std::exchange(other.held_fd_, -1)),
      owns_held_(std::exchange(other.owns_held_, false)),
      direct_(other.direct_),
      direct_bytes_(other.direct_bytes_),
      fifo_waiting_(std::exchange(other.fifo_waiting_, false)) {}

PendingOutput::~PendingOutput() {
    if (owns_held_) ::close(held_fd_);
    if (fifo_waiting_ && at_) release_fifo_reader(*at_);
}

int PendingOutput::fd() const {
    if (replacement_) return replacement_->fd();
    return spool_ ? spool_->fd() : held_fd_;
}

void PendingOutput::note_written(std::uint64_t bytes) { direct_bytes_ += bytes; }

Status PendingOutput::write(std::string_view bytes) {
    if (replacement_) return replacement_->append(bytes);
    direct_bytes_ += bytes.size();
    return write_all_fd(fd(), bytes);
}

Status PendingOutput::cut_back(std::uint64_t size) {
    direct_bytes_ = size;
    if (direct_) return ok_status();  // the null device kept nothing to cut
    if (::ftruncate(fd(), off_t(size)) != 0 || ::lseek(fd(), off_t(size), SEEK_SET) < 0) return Error::last_os();
    return ok_status();
}

Error PendingOutput::describe_failure(const Error& error) const {
    if (!error.is_os()) return error;
    if (!spool_) return file_error(error, "write", target_);
    const int code = *error.os_code();
    return code == ENOSPC || code == EDQUOT ? spool_full_error(held_fd_ >= 0) : temp_file_write_error(error);
}

Status PendingOutput::commit_replacement(std::uint64_t size, bool& replaced) {
    replaced = true;
    // The data outlives a refused rename, for the road in place.
    const int data = held_fd_ >= 0 ? ::fcntl(replacement_->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    Status s = replacement_->commit();
    replacement_.reset();
    const int code = s ? 0 : s.error().os_code().value_or(0);
    // Refused for this name alone (a sticky folder's rule, a file mounted
    // over the name): the old file may still be written where it lies, as
    // the shell's `>` would, if the folder's rule allows it and it has one
    // name. The file made is gone with the failed commit.
    if (data >= 0 && (code == EPERM || code == EBUSY) &&
        road_in_folder(at_->folder(), held_fd_) != FolderRoad::Refused) {
        replaced = false;
        s = one_name_to_write_in_place(held_fd_, target_);
        if (s) s = overwrite_in_place(data, held_fd_, size);
    }
    if (data >= 0) ::close(data);
    return s;
}

Status PendingOutput::commit() {
    // The size as the file has it: the HTTP client fills it through a
    // descriptor of its own.
    std::uint64_t size = direct_bytes_;
    if (struct stat st {}; !direct_) {
        if (::fstat(fd(), &st) != 0) return describe_failure(Error::last_os());
        size = std::uint64_t(st.st_size);
    }
    if (target_ == "-") {
        if (direct_) return ok_status();
        widen_pipe(STDOUT_FILENO);
        return copy_file_to_stdout(spool_->fd());
    }
    Status s = ok_status();
    bool replaced = false;
    if (replacement_) {
        s = commit_replacement(size, replaced);
    } else if (held_fd_ >= 0) {
        if (spool_) s = overwrite_in_place(spool_->fd(), held_fd_, size);
    } else {
        // A FIFO or a device: opened only now that the data is complete,
        // which also lets a FIFO's reader see the end whatever follows. The
        // one judged at the start, through its descriptor: a FIFO another
        // user swapped in since would hold the export until it was killed.
        fifo_waiting_ = false;
        auto opened = at_->reopen(O_WRONLY | O_TRUNC | O_NOCTTY);
        if (!opened) return file_error(opened.error(), "create", target_);
        const int out = *opened;
        widen_pipe(out);
        s = copy_file_to_fd(spool_->fd(), out);
        if (::close(out) != 0 && s) s = Error::last_os();
    }
    if (held_fd_ >= 0) {
        owns_held_ = false;
        // A write error may show only at the close of the file written.
        if (::close(std::exchange(held_fd_, -1)) != 0 && s && !replaced) s = Error::last_os();
    }
    const char* operation = replaced ? "replace" : "write";
    if (!s) return file_error(s.error(), operation, target_);
    std::fprintf(stderr, "Wrote %llu bytes to %s\n", static_cast<unsigned long long>(size), target_.c_str());
    return ok_status();
}

}  // namespace velmora
