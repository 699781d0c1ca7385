#pragma once
// Writing a file so that a reader (or a process killed half-way) sees either
// its old or its new content, never a part. Every write-then-rename of the
// program goes through here, so one rule holds for all of them:
//  - the data goes to a file of the target's folder that has no name while
//    it is written (O_TMPFILE), given a fresh unique name only for the
//    instant before the rename; where the file system cannot make unnamed
//    files, to a fresh unique name created with O_CREAT|O_EXCL|O_NOFOLLOW;
//  - no existing name is ever opened, so a link planted beside the target
//    is never followed, and a fixed name cannot be taken in advance;
//  - every failure removes what was made, known as the file made by the
//    device and inode of its descriptor, held open while it has a name
//    (never by its owner, which a user namespace may show as another's);
//  - the named sibling is locked (flock) from before it is named until the
//    rename, so that one a killed writer left (".NAME." and 12 letters or
//    digits, the user's, a regular file with one link, unlocked) is told
//    from a live one's, and the next writer of that name removes it (or a
//    sweep of the folder for names that may never be written again).
// Nothing is synced to disk unless asked; by default this guards against a
// dying process, not a dying machine.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

struct AtomicFileOptions {
    // Permission bits of a new file, before the umask.
    mode_t mode = 0666;
    // The bits exactly, whatever the umask (a file that holds a secret).
    bool exact_mode = false;
    // A file of a run: never made writable by group or others, whatever
    // the umask (Open::OwnerWritesOnly).
    bool owner_writes_only = false;
    // Flushes the file and its folder to disk before and after the rename.
    bool durable = false;
    // Errors name the target; without, they are the system's alone, for a
    // caller that words them its own way.
    bool name_in_errors = true;
    // The last name of an output path (`-o`): the content is made 0600 and
    // takes its bits (`mode`, under the umask unless exact_mode) only as
    // it takes the name, and what stands there is judged as an output name
    // (Replace::OutputName).
    bool output_name = false;
};

// How every file of a run folder that is replaced whole is written.
inline constexpr AtomicFileOptions kRunFileOptions{.owner_writes_only = true};

// Writes `data` as the file at `relative` below a held folder: no part of
// `relative` is reached through a link (held_folder.hpp). Errors name the
// file as `folder / relative`, with the operating system's reason. After a
// failed write the target keeps its old content and nothing is left beside.
Status write_file_atomically(const HeldFolder& folder, const std::filesystem::path& relative, std::string_view data,
                             const AtomicFileOptions& options = {});

// Removes what killed writers of the names `targets` (each right in `dir`)
// left beside them, under the rules the next write of each applies (the
// user's regular file with one link, unlocked, still the one judged), with
// `dir` listed anew: for names whose next write may never come. The names
// removed.
std::vector<std::string> sweep_left_siblings(const HeldFolder& dir, const std::vector<std::string>& targets);

// The fixed sibling "<name>.tmp" that writes of earlier versions used: a
// leftover of one is removed with the state it belonged to.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// The same rule for content written in parts, too long to hold at once.
// Dropped without a commit, the file made is removed and the target keeps
// its old content.
class AtomicFileWriter {
public:
    // The target at `relative` below a held folder, no part of it a link.
    static Result<AtomicFileWriter> open(const HeldFolder& folder, const std::filesystem::path& relative,
                                         const AtomicFileOptions& options = {});
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Open for reading and writing, for a writer that works at offsets.
    int fd() const { return fd_; }
    Status append(std::string_view data);
    // Names the target anew, in the same folder, before the commit: for a
    // file whose name tells what it holds, known once it is written.
    void rename_target(const std::filesystem::path& name);
    // Replaces the target by the content written.
    Status commit();
    // As commit, handing over the descriptor, which then refers to the
    // target (a log that goes on being appended to).
    Result<int> commit_keeping_open();
    // Puts the content at the target only when nothing exists there (a link
    // included): the EEXIST error, without context, when something does,
    // and the writer stays as it was, to be named anew (rename_target) and
    // committed again, or dropped.
    Status commit_as_new();

private:
    AtomicFileWriter() = default;
    static Result<AtomicFileWriter> open_in(HeldFolder dir, std::filesystem::path name, std::filesystem::path shown,
                                            const AtomicFileOptions& options);
    Result<int> finish(bool replace, bool keep_open);
    void abandon();

    // The target's folder, held, and the target's name in it.
    std::optional<HeldFolder> dir_;
    std::filesystem::path name_;
    // The target as messages name it.
    std::filesystem::path path_;
    // The name in dir_ the content has while it is written; empty while
    // unnamed.
    std::filesystem::path temp_;
    AtomicFileOptions options_;
    // The file made, as its descriptor showed it when it was made.
    MadeFile made_;
    int fd_ = -1;
    // A second descriptor of the file that holds its flock while the file
    // has a sibling's name (the first may be closed before the rename).
    int sibling_lock_ = -1;
};

namespace detail {
// A seam for tests: when set, runs once the content has its sibling's name,
// right before the rename over the target, so that a test can kill the
// process in that state. Never set by the program.
extern std::atomic<void (*)()> on_atomic_sibling_named;
}  // namespace detail

}  // namespace velmora
