#pragma once
// The folders velmora works in, held open by descriptor: the one place
// that says what lies below a folder may be used.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "basics/result.hpp"

namespace velmora {

// What an open below a held folder asks for, as one value: how the file is
// opened, how links on the way are taken, and what may stand at the name.
enum class Open : std::uint32_t {
    Read = 0,
    Write = 1u << 0,
    ReadWrite = 1u << 1,
    Create = 1u << 2,
    Exclusive = 1u << 3,
    Truncate = 1u << 4,
    Append = 1u << 5,
    // An unnamed file in the folder at the path (O_TMPFILE), for link_in.
    Unnamed = 1u << 6,
    // Only a handle on what stands there, to stat it: nothing is read, a
    // FIFO or a device is never opened.
    PathOnly = 1u << 7,

    // Links. Without any of these none is followed, at any part.
    // Followed while they stay inside the folder: a link between files of
    // one folder counts; anything that leads outside (an absolute link, a
    // `..` past the folder, a dangling one whose target would lie outside)
    // is refused, "it leads outside {this folder}".
    LinksInside = 1u << 8,
    // One entry of the folder as a scan of it meets it: a link there is
    // followed only when the user running velmora or root owns it; another
    // user's link is refused, "{path}: it is a symbolic link of another
    // user (uid N)". Its target is then taken as a folder a person named
    // is, wherever it lies. The link is judged and read through one
    // descriptor of it.
    ScannedEntry = 1u << 9,
    // A link at the last part followed, none at a folder part (stat only:
    // whether something is there, and how large, before an open that
    // refuses that link).
    LastLinkFollowed = 1u << 10,

    // Only a regular file is handed back, never waited on when it is a
    // FIFO: "Failed to open {path}: it is a symbolic link" or "...: not a
    // regular file", a folder the system's EISDIR.
    RegularOnly = 1u << 11,
    // Refusals as their reason alone ("it leads outside {folder}", "not a
    // regular file"), for a caller that names the file in its own words.
    ReasonOnly = 1u << 12,

    // Whose names count: the policy judge() applies to the last name (the
    // folders on the way keep the owner rule). Without either, the owner
    // rule: the user's own or root's, or anyone's in a folder that only its
    // owner may write in.
    // The user's own or root's, whatever folder holds it: a checkpoint and
    // the files SQLite keeps beside it, config.toml and the config folder,
    // whose content decides what is sent and under which key. Also taken
    // past a scanned link, where the owner rule takes anything.
    OwnOrRoot = 1u << 13,
    // A mark, a lock or a keep, which whoever can open may hold: the user's
    // own regular file with one link, judged on its own, whatever its folder
    // (root, outside a user namespace, takes anyone's lock, opened with
    // Open::Create, as a sync run with sudo meets them). A folder opened so (open_folder) is a marked
    // folder: the user's own, that no one else may enter; stat() so judges
    // a file or folder kept aside, or a socket a reporter left: the user's
    // own.
    MarkOrLock = 1u << 14,

    // A file of a run (its log, its state files, `logs/` and the logs in
    // it): made without group or other write bits whatever the umask (the
    // read bits follow it), and one found with either, opened to read or
    // write (not PathOnly), has them taken away on the descriptor; where
    // that fails, a warning in the log, and the open goes on. Whoever else
    // could write the log would have their points synced as the user's run.
    OwnerWritesOnly = 1u << 15,

    // What owned() judges past the name's own rule. A settings file whose
    // text decides the key requests go under (a project file, `.netrc`,
    // `config.toml`): the file the name leads to is judged too for who else
    // could have changed it (OwnedName::writers()).
    Settings = 1u << 16,
    // The last name of an output path: inside a user namespace, where root
    // shows as the overflow uid, that uid counts as root's where only root
    // could have made the name: a character or block device, and a link
    // right in a `/dev` that only its owner may write in. Anywhere else the
    // overflow uid stays another user. Looked at with stat(), the name is
    // judged as its replacement (Replace::OutputName) will judge it.
    OutputName = 1u << 17,
    // A file of a run that velmora reads as its own record and acts on
    // (sends from, truncates, removes, renames or sets the mode of): taken,
    // read or looked at (stat) alike, only as a regular file of one name
    // (past the owner rule), "{path}: it has N links; copy the run folder
    // with `cp -a`, or remove its other name". A second name could be any
    // file of the user's that someone who may write in the run folder
    // linked there: its content would be sent as the run's, and its mode
    // set back. The one second name taken is velmora's own move of the file
    // aside, stopped between its link and its unlink: exactly two names,
    // the other `<name>.unreadable-<n>` (or numbered after it) in the same
    // folder, the same file. That move is finished (the name removed, the
    // file never read) and what stood there counts as nothing (ENOENT; an
    // open that creates then makes a new file).
    ActedOn = 1u << 18,
};

constexpr Open operator|(Open a, Open b) { return Open(std::uint32_t(a) | std::uint32_t(b)); }
constexpr bool has(Open set, Open flag) { return (std::uint32_t(set) & std::uint32_t(flag)) != 0; }

// Whether a rename may replace what stands at the new name. OutputName:
// it may, and the new name is the last name of an output path: there the
// user's own file of more than one name is replaced as a new name is (its
// other names keep the old content, and none of the new); anyone else's
// is refused, as every other file of more than one name is.
enum class Replace { Allowed, Refused, OutputName };

// A file velmora made itself below a held folder, known by the device and
// inode fstat gave of the descriptor it was made through, which stays open
// while the file has a name: its own by what it is, never by the uid a user
// namespace shows for it.
struct MadeFile {
    dev_t dev = 0;
    ino_t ino = 0;
};
// What a remove takes away: a file (a link itself, never what it leads to)
// or an empty folder.
enum class Remove { File, Folder };

struct MadeFolder;
class OwnedName;

// Which kinds of thing at a name count only when the user running velmora or
// root owns them: every kind (the config folder, a run-data folder found
// above the working folder), or the kinds that would lead the data
// elsewhere or hold it up (a link, FIFO, socket or device at an output
// name, Open::OutputName; a file or folder there is judged as the command
// writes it). Settings: every kind, as Everything, and the file the name
// leads to judged for who else could have changed it (Open::Settings).
enum class Whose { Everything, LinksAndDevices, Settings };

// Who else could have changed the file a settings name leads to
// (Whose::Settings), as judge() found it: nobody but the user and root;
// the other user who owns the file the user's own link leads to; or other
// users that the file's mode, ACL or group let write (writable_by_others).
enum class Writers { UserOrRoot, AnotherOwner, OtherUsers };

// How a settings file's writers are named in warnings: "owned by another
// user", "writable by other users"; none for the user's own.
const char* writers_reason(Writers writers);

// A file open_file opened, with the status judge() took of it: no caller
// stats it again. The descriptor is closed when it goes out of scope,
// unless released.
class OpenedFile {
public:
    OpenedFile() = default;
    OpenedFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    OpenedFile(OpenedFile&& other) noexcept : fd_(other.release()), st_(other.st_) {}
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    int fd() const { return fd_; }
    // As judged when it was opened (a truncation since is not in it).
    const struct stat& status() const { return st_; }
    // The descriptor, for the caller to close: no longer closed here.
    int release();
    // Closes now: the system's error of the close (EIO of a late write), if any.
    Status close();

private:
    int fd_ = -1;
    struct stat st_ {};
};

// Reads the file an open gave to its end and closes it; the open's error
// as it is.
Result<std::string> read_and_close(Result<OpenedFile> opened);

// The ids judge() judges by are taken at its first judgement and kept: a
// process that changes its ids (a test that becomes another user) forgets
// them, so that the next judgement takes them again. No judgement may run
// beside this.
void forget_judged_ids();

// Whether the process runs as root of the system: uid 0 outside a user
// namespace, as judge() takes it (inside one, root is the user who made it).
bool judged_as_system_root();

// Whether `uid` is the user running velmora, as judge() takes an owner and
// the reporter a socket's peer. Inside a user namespace that does not map
// the user (`unshare -U`), the user's own uid is the overflow uid, which
// every user the namespace does not map shows as: there no uid is the
// user's.
bool is_the_user(uid_t uid);

// Whether `uid` is the user running velmora or root: the owner test of
// judge(). The overflow uid is an ordinary other user, never the user's
// (is_the_user).
bool owned_by_user_or_root(uid_t uid);

// How new content takes the place of an existing file the user may write.
// In a sticky folder (/tmp) only the file's owner or the folder's may
// rename it, so a new file takes the place of the user's own file, or of
// any in the user's own folder. Another one of the folder owner's is
// written in place; one of any other user's is refused, as the kernel
// refuses the shell's `>` there (protected_regular): whoever left it there
// would read what goes into it. Inside a user namespace whose map is not
// the identity, the overflow uid stands for every user it does not map, so
// a file of that uid is never taken for the folder owner's: root's file in
// `/tmp` and another user's there look the same.
enum class FolderRoad { Replace, InPlace, Refused };

// The road for the file of status `file` in the folder of status `folder`.
FolderRoad road_over_file(const struct stat& folder, const struct stat& file);

// A folder velmora works in, held open by descriptor, and the one road to
// everything below it. The folder a person names (the run folder the SDK
// hands over, `--output`, an import folder, the config folder) may be a
// symbolic link or lie under one: that was their choice, so it is opened
// once, following links. Everything velmora creates or expects below it is
// then reached from that descriptor one name at a time, and what stands at
// each name (each folder on the way, each link, the last name) is judged
// where it stands before it is used, in one place:
// - a link is refused unless the open asks otherwise, and one that is
//   followed must itself count, as below;
// - a name counts when the user running velmora or root owns it, or when
//   the folder that holds it is not shared (no group or other write bit:
//   then only that folder's owner or root could have put it there);
//   anything else is another user's: "{path}: owned by another user (uid
//   N)";
// - a file written, truncated, removed or replaced, and a run file acted
//   on even where it is only read (Open::ActedOn), is a regular file with
//   one link ("{path}: it has N links", "{path}: it is not a regular
//   file"; the user's own file at an output name is replaced whatever its
//   links, Replace::OutputName), and only the kind of file asked for is
//   handed back.
// Anyone who can write in the folder could otherwise plant a link a folder
// up from a fixed name and steer a write, a read or an upload elsewhere, a
// FIFO to make velmora wait forever, or a file or folder of their own for
// velmora to take as the user's. The descriptor never leaves this type:
// every operation below the folder is a member, so no caller can pick a
// road that skips the judgement.
//
// Errors: refusals are message errors, never the system's, so that a
// caller tells a missing file from a planted one; the system's errors are
// bare, as the call gives them, for the caller to name. An absolute path or
// a ".." part: "Failed to open {path}: it leads outside {this folder}". A
// name ending in a slash is a folder, as open(2) takes it.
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
    // The folder at `path` (links followed) as the base of a private place
    // (a socket folder the SDK reaches by its path): it and every folder
    // above it, up to `/`, judged by descriptor: a folder, the user's own or
    // root's, in which no one else may rename (no group or other write bit
    // unless sticky). Another user who could rename an entry on the way
    // could move the next folder away and build the same path to a socket
    // of their own. Inside a user namespace, where every user it does not
    // map (root and the other users alike) shows as the overflow uid, a
    // folder of that uid counts as root's only at `/`, `/tmp`, `/var`,
    // `/var/tmp`, `/dev`, `/dev/shm`, `/run`, `/run/user` and `/home` (by
    // the resolved path); anywhere else it is another user's. Refusals are messages: "{folder}
    // belongs to another user (uid N)", "{folder} lets others rename what is
    // in it (mode M, no sticky bit)".
    static Result<HeldFolder> open_private(const std::filesystem::path& path);

    // The file at `relative`, opened as `how` asks (with `mode`, before the
    // umask, when it creates it): a close-on-exec descriptor with the status
    // judged, closed when the OpenedFile goes. An empty path
    // is this folder itself, opened to read (a library that flushes it). No part is a
    // link ("Failed to open {the part}: it is a symbolic link") unless `how`
    // says how links are taken; a part that is not a folder gives the
    // system's reason.
    Result<OpenedFile> open_file(const std::filesystem::path& relative, Open how, mode_t mode = 0666) const;
    // The folder at `relative`, reached as open_file reaches a file; with
    // Open::Create each missing part is made with `mode` (before the umask).
    // An empty path is this folder.
    Result<HeldFolder> open_folder(const std::filesystem::path& relative, Open how = Open::Read,
                                   mode_t mode = 0777) const;

    // What stands at `relative`, reached as open_file would reach it, the
    // last part included (a link there is the link's own stat unless `how`
    // follows it); an empty path is this folder itself. With
    // Open::RegularOnly, what an open would refuse there is refused as the
    // open would refuse it (a folder: EISDIR), for a library that opens the
    // name itself (SQLite).
    Result<struct stat> stat(const std::filesystem::path& relative = {}, Open how = Open::Read) const;

    // The names in the folder at `relative` (this one when empty), without
    // "." and "..", in the order the system lists them. The listing reads
    // through a descriptor of its own, so no offset of the one held moves.
    Result<std::vector<std::string>> list(const std::filesystem::path& relative = {}) const;

    // Renames `from` to `to`, both below this folder. With Replace::Refused
    // a name that is taken fails with EEXIST; where the file system cannot
    // rename without replacing, the file gets its second name by a link that
    // never replaces either, and the first name goes.
    // With `made`, `from` is moved only while it is that very file (looked
    // at without following, right before), whoever it shows as owned by.
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to,
                  Replace replace = Replace::Allowed, std::optional<MadeFile> made = std::nullopt) const;
    // Gives the unnamed file open as `fd` (Open::Unnamed) the name `to`,
    // never replacing what is there (EEXIST).
    Status link_in(int fd, const std::filesystem::path& to) const;
    // Removes `relative`: a file (a link itself) or an empty folder.
    Status remove(const std::filesystem::path& relative, Remove what = Remove::File) const;
    // Removes the file at `relative` only while it is the file `made`.
    Status remove_made(const std::filesystem::path& relative, const MadeFile& made) const;
    // Removes everything inside the folder at `relative`, folders inside it
    // included, never following a link; the folder itself stays.
    Status empty(const std::filesystem::path& relative = {}) const;

    // An exclusive lock on the folder itself (flock), taken without waiting:
    // false while another holds it.
    bool try_lock() const;
    void unlock() const;
    // Flushes the folder's own entries to disk (fsync).
    Status sync() const;

    // The address a Unix socket binds to, to be made as `name` right in this
    // folder: through the descriptor held (/proc), so that a folder swapped
    // since the open changes nothing; none where /proc cannot reach this
    // very folder or the address would be too long.
    std::optional<std::string> socket_address(const std::filesystem::path& name) const;

    // A new folder right in this one, private to this user: made below the
    // folder held as `prefix` and six random characters (mode 0700), then
    // opened without following a link and judged on that descriptor to be a
    // folder of this user that nobody else may enter (Open::MarkOrLock). In
    // a folder others may write in, someone may put another thing at the
    // name between the two: then the made folder is empty, for the caller to
    // try again or give up. An error is the system's, bare.
    Result<MadeFolder> make_private_folder(std::string_view prefix) const;

    // Where the folder is, as the kernel reached it when it was opened: a
    // path with no link in any part. Two callers need a path where no
    // descriptor serves: open_private, whose socket folders the SDK reaches
    // by a path that must lead through the very folders judged, and the
    // reporter's watch of `files/` (inotify takes a path) where /proc
    // cannot name the folder held. Without /proc, the named path resolved,
    // when it still leads to this very folder.
    Result<std::filesystem::path> resolved_path() const;

    // The folder as named, for messages.
    const std::filesystem::path& path() const { return path_; }
    // How something below the folder is named in messages.
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // For a library that calls the system by name (SQLite): the calls it
    // makes besides an open, a stat and a removal, served below this folder
    // as the others are. A link at the last name is never followed.
    //
    // access(2) of `relative` with `mode` (the real ids, as access takes
    // them); a link there is a name the library cannot use (ELOOP).
    Status access(const std::filesystem::path& relative, int mode) const;
    // A new folder at `relative` (`mode` before the umask); EEXIST when
    // something stands there, as mkdir(2) says.
    Status make_folder(const std::filesystem::path& relative, mode_t mode) const;
    // The text of the link at `relative`; EINVAL when it is no link.
    Result<std::string> read_link(const std::filesystem::path& relative) const;

private:
    struct Descriptor {
        explicit Descriptor(int f) : fd(f) {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
        int fd;
        // The device and inode of what is held, once taken: they cannot
        // change while the descriptor is open.
        mutable std::atomic<bool> known{false};
        mutable std::atomic<dev_t> dev{0};
        mutable std::atomic<ino_t> ino{0};
        void know(dev_t d, ino_t i) const;
    };

    HeldFolder(int fd, std::filesystem::path path);
    int fd() const { return fd_ ? fd_->fd : -1; }

    // Shared: copies of a held folder are cheap and close it once.
    std::shared_ptr<const Descriptor> fd_;
    std::filesystem::path path_;

public:
    // ---- Names that stand for the user's own files, and the folders above
    // The names a person's own things are found or written at, where a name
    // another user put in a shared folder must never be taken for theirs:
    // the run-data folder found above the working folder, the config folder
    // and its `config.toml`, the last name of an output path.

    // The working folder, only passed through (O_PATH): nothing in it is
    // read or listed. `shown` names it in messages.
    static Result<HeldFolder> working_folder(std::filesystem::path shown);
    // The folder above this one (".."), only passed through, named `shown`.
    Result<HeldFolder> above(std::filesystem::path shown) const;
    // Whether `other` holds this very folder (the same device and inode).
    bool is(const HeldFolder& other) const;
    // The device and inode of the folder held, taken once (as the walk that
    // reached it judged it, or at the first ask): none without a folder.
    std::optional<std::pair<dev_t, ino_t>> identity() const;
    // The name /proc gives the descriptor held ("/proc/self/fd/N"), for a
    // call that takes only a path (inotify): none where /proc cannot reach
    // this very folder. Good while this HeldFolder lives.
    std::optional<std::string> proc_path() const;
    // Where the one name `name` right in this folder leads, opened once as
    // it stands (O_PATH|O_NOFOLLOW) and judged on that descriptor (Whose):
    // a link that counts is followed from its text, read on that same
    // descriptor, from this folder (the folders on its way as a named
    // folder's are, each further link judged as the first); a link of the
    // process's own descriptors (/proc) whose text leads elsewhere is left
    // for the kernel to follow. `shown` names the name in messages (by
    // default this folder / name). With Whose::Settings, the file it leads
    // to is judged too for who else could have changed it (writers()).
    // Refusals: "{path}: owned by another user (uid N)"
    // (Error::another_users); the system's errors bare.
    Result<OwnedName> owned(const std::filesystem::path& name, Whose whose,
                            std::optional<std::filesystem::path> shown = std::nullopt) const;

private:
    friend class OwnedName;
};

// Where a name that counts leads (HeldFolder::owned): the folder holding the
// file it stands for and that file's name there (the name itself, or the end
// of its links), and what stood there when it was judged.
class OwnedName {
public:
    // Whether anything stood at the name (or where its links lead).
    bool exists() const { return entry_ != nullptr; }
    // What stood there, its links followed.
    const struct stat& status() const { return st_; }
    // Whether the name was a link, followed.
    bool linked() const { return !first_link_.empty(); }
    // The text of the name's own link, for messages.
    const std::filesystem::path& link_text() const { return first_link_; }
    // The folder that holds the file, and its name there.
    const HeldFolder& folder() const { return folder_; }
    const std::filesystem::path& name() const { return name_; }
    // folder(), opened to read where it may be, for a writer that flushes it.
    HeldFolder folder_to_write() const;
    // The name as the person gave it, for messages.
    const std::filesystem::path& shown() const { return shown_; }
    // Who else could have changed what stood there (Whose::Settings).
    Writers writers() const { return writers_; }

    // The folder that stood there, opened to read from the descriptor that
    // was judged, never by its name again; named shown().
    Result<HeldFolder> open_folder() const;
    // The file that stood there, opened with open(2)'s `flags` (close-on-exec
    // added) from its folder by its name, never following a link but one
    // the kernel alone follows: handed back only when it is the very file
    // judged (the same device and inode), else ESTALE. The system's errors
    // bare.
    Result<int> open(int flags) const;
    // The file that stood there, opened again through the descriptor that
    // was judged (/proc/self/fd/N), never by its name: a FIFO or device
    // another user put at the name since is never the one opened, nor waited
    // on. Where /proc cannot reach that descriptor, as open(). The system's
    // errors bare.
    Result<int> reopen(int flags) const;

private:
    friend class HeldFolder;
    OwnedName() = default;

    HeldFolder folder_;
    std::filesystem::path name_;
    std::filesystem::path shown_;
    std::filesystem::path first_link_;
    std::shared_ptr<const HeldFolder::Descriptor> entry_;
    struct stat st_ {};
    bool kernel_follows_ = false;
    Writers writers_ = Writers::UserOrRoot;
};

// A private folder made below a held one: `folder` is empty when what stands
// at `name` by now is not the folder made.
struct MadeFolder {
    std::filesystem::path name;
    std::optional<HeldFolder> folder;
};

}  // namespace velmora
