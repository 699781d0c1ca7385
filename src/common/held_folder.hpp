#pragma once
// The folders velmora works in, held open by descriptor. The folder a
// person names (the run folder the SDK hands over, `--output`, an import
// folder, the config folder) may be a symbolic link or lie under one: that
// was their choice, so it is opened once, following links. Everything
// velmora creates or expects below it is then reached from that descriptor
// part by part, and a link at any part is refused: anyone who can write in
// the folder could otherwise plant one a folder up from a fixed name and
// steer a write, a read or an upload elsewhere.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velmora {

class HeldFolder {
public:
    // No folder: everything asked of it fails (EBADF). For a struct that is
    // filled in after it is made.
    HeldFolder() = default;

    // The folder at `path`, links followed. Errors are the system's, bare
    // (as open(2) gives them), for the caller to name.
    static Result<HeldFolder> open(const std::filesystem::path& path);
    // As open, making the folder first, with its missing parents (links
    // followed, as `mkdir -p` does), when it is not there.
    static Result<HeldFolder> create(const std::filesystem::path& path, mode_t mode = 0777);
    // As open and create, for the folder a person named on the command line:
    // where the name is a symbolic link to nothing, open(2) would only say
    // "No such file or directory" of a path that visibly exists, so the
    // error (a message, bare as the system's are) says what is wrong: "it
    // is a symbolic link to a missing {target}". Other errors as open's.
    static Result<HeldFolder> open_named(const std::filesystem::path& path);
    static Result<HeldFolder> create_named(const std::filesystem::path& path, mode_t mode = 0777);

    // The folder at `relative` below this one. No part of it may be a link:
    // "Failed to open {the part}: it is a symbolic link". A part that is not
    // a folder gives the system's reason. An absolute path or a ".." part:
    // "Failed to open {path}: it leads outside {this folder}".
    Result<HeldFolder> open_below(const std::filesystem::path& relative) const;
    // As open_below, making each missing part with `mode` (before the umask).
    Result<HeldFolder> create_below(const std::filesystem::path& relative, mode_t mode = 0777) const;

    // Opens the file at `relative` below this folder with `flags` (and
    // `mode` when they create it), no part of the path, the last one
    // included, followed through a link; errors as open_below's, and the
    // system's own (bare, as open(2) gives them) for the file itself. The
    // descriptor is close-on-exec; what kind of file it is, is not checked
    // (open_fixed_name does that). A name ending in a slash is a folder, as
    // open(2) takes it, whichever road the kernel allows.
    Result<int> open_file_below(const std::filesystem::path& relative, int flags, mode_t mode = 0666) const;

    // Opens the existing file at `relative` below this folder for reading,
    // following the links on the way only while they stay inside it: a link
    // between files of one folder counts, and anything that leads outside
    // (an absolute link, a `..` past the folder, a dangling one included
    // where its target would lie outside) is refused: "Failed to open
    // {path}: it leads outside {this folder}". Where the kernel cannot judge
    // that in one call (no openat2), no link is followed at all, as
    // open_file_below. Kind and size are the caller's to check, with fstat
    // on the descriptor it reads.
    Result<int> open_file_inside(const std::filesystem::path& relative, int flags) const;

    // The entry `name` of this folder (one name, as a listing of it gives
    // it) as a scan of the folder meets it: what stands there, opened with
    // `flags` and never through a link, or, when it is a symbolic link, what
    // the link says, opened from this folder with links followed. A link is
    // followed only when the user running velmora or root owns it (the rule
    // the kernel's protected_symlinks keeps in a shared folder); another
    // user's link is refused unfollowed: "{path}: it is a symbolic link of
    // another user (uid N)", a message error, never the system's, so that a
    // caller tells it from an entry that is not there. The link is judged
    // and read through one descriptor of it: an entry swapped after it was
    // judged never leads elsewhere.
    Result<int> open_scanned_entry(const std::filesystem::path& name, int flags) const;
    // As open_scanned_entry, for an entry that must be a folder.
    Result<HeldFolder> open_scanned_folder(const std::filesystem::path& name) const;

    int fd() const { return fd_ ? fd_->fd : -1; }
    // The folder as named, for messages.
    const std::filesystem::path& path() const { return path_; }
    // How something below the folder is named in messages.
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Where the folder is, as the kernel reached it when it was opened, for
    // a library that opens its files by name (SQLite): no part of that path
    // is a link, so a library's own refusal of links anywhere in a path
    // leaves a folder reached through a linked parent usable.
    Result<std::filesystem::path> resolved_path() const;

private:
    struct Descriptor {
        explicit Descriptor(int f) : fd(f) {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
        int fd;
    };

    HeldFolder(int fd, std::filesystem::path path);

    // Shared: copies of a held folder are cheap and close it once.
    std::shared_ptr<const Descriptor> fd_;
    std::filesystem::path path_;
};

// A new folder below `parent`, private to this user: made by mkdtemp as
// `prefix` and six random characters (mode 0700 whatever the umask), then
// opened below `parent` without following a link and checked on that
// descriptor to be a folder of this user that nobody else may enter. In a
// folder others may write in, someone may put another thing at the name
// between the two: then `folder` is empty, for the caller to try again or
// give up. An error is mkdtemp's, bare.
struct MadeFolder {
    std::filesystem::path name;
    std::optional<HeldFolder> folder;
};
Result<MadeFolder> make_private_folder(const HeldFolder& parent, std::string_view prefix);

// The names in a held folder, or the folder open at `fd` (without "." and
// ".."), in the order the system lists them; the system's error, bare, when
// it cannot be listed. The listing reads through a descriptor of its own, so
// no offset of the one held moves.
Result<std::vector<std::string>> list_entries(const HeldFolder& folder);
Result<std::vector<std::string>> list_entries(int fd);

// Where the file or folder open at `fd` is, as the kernel reached it (no
// part of that path a link); without /proc, `named` resolved, when it still
// leads to that very file. Judged on the descriptor, so a name swapped
// after the open changes nothing.
Result<std::filesystem::path> resolved_path_of(int fd, const std::filesystem::path& named);

namespace detail {
// Tests set it to take the part-by-part walk where the kernel would serve
// openat2, so that both roads are checked on one machine.
void walk_without_openat2(bool on);
}  // namespace detail

}  // namespace velmora
