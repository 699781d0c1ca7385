#pragma once
// One private folder per import job for its temporary files (history
// segments, media being staged). The folder is made of a random name (mode
// 0700) in TMPDIR when set, else /tmp, so nobody else can list it, plant a
// link in it or guess a name in it, and it is held open from then on.
// Files are created exclusively, never through a link, mode 0600. The
// folder and everything left in it are removed when the job ends: by
// remove() or at destruction.
//
// A worker killed outright cannot remove its folder, so each folder carries
// the mark of a folder velmora made (marked_folder.hpp), locked by its
// worker for as long as the worker lives. A worker at start removes every
// job folder that carries such a mark no live worker holds, and nothing
// else of that name.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "files/marked_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// The mode of every file in a job folder, downloads included.
inline constexpr mode_t kTempFileMode = 0600;

// Longest name of a file in a job folder, far below any file system's limit.
inline constexpr std::size_t kMaxTempNameBytes = 128;

// A name built from outside text, kept within `max_bytes` (at least 32):
// the name itself when it fits; otherwise its start (never cut inside a
// multi-byte sequence), "-" and 16 hex digits of the SHA-256 of the whole
// name, so two long names that share their start still differ.
std::string bounded_name(std::string_view name, std::size_t max_bytes);

class JobTempDir {
public:
    // A new folder "velmora-job-XXXXXX" in the system temporary directory.
    static Result<std::shared_ptr<JobTempDir>> create();
    // The same in `parent` (tests).
    static Result<std::shared_ptr<JobTempDir>> create_in(const std::filesystem::path& parent);

    ~JobTempDir();
    JobTempDir(const JobTempDir&) = delete;
    JobTempDir& operator=(const JobTempDir&) = delete;

    // The folder, held from the moment it is made. Every file of the job is
    // created, read and removed relative to it, never by its path: in a
    // temporary directory others may write (no sticky bit) anyone can
    // rename the folder and put a link to their own in its place, and a
    // path would then lead there.
    const HeldFolder& folder() const { return folder_; }
    // Where it was made, for messages.
    const std::filesystem::path& path() const { return folder_.path(); }

    // Creates the empty file `name` in the folder with O_CREAT | O_EXCL |
    // O_NOFOLLOW, mode kTempFileMode, and returns its name in the folder. `name`
    // must be one plain path component: no "/", no NUL, not "." or "..".
    // Names are built from outside text (run ids, media names), so one
    // longer than kMaxTempNameBytes is shortened (bounded_name, to
    // kMaxTempNameBytes): the file system's own limit is never reached.
    Result<std::filesystem::path> create_file(std::string_view name) const;

    // Opens the file `name` of the folder for reading: a regular file, never
    // reached through a link. Errors name the file.
    Result<int> open_file(const std::filesystem::path& name) const;

    // Removes the file `name` (as create_file returned it) from the folder;
    // a file already gone counts as removed.
    Status remove_file(const std::filesystem::path& name) const;

    // Removes the folder and its content, then lets go of its lock; later
    // calls do nothing. A failure is logged as a warning.
    void remove();

private:
    JobTempDir(HeldFolder parent, MarkedFolder made)
        : parent_(std::move(parent)), name_(std::move(made.name)), folder_(std::move(made.folder)),
          mark_(std::move(made.mark)) {}
    // The temporary directory, held, and the folder's name in it.
    HeldFolder parent_;
    std::filesystem::path name_;
    HeldFolder folder_;
    // Locked while the worker lives: the folder is its own.
    FolderMark mark_;
    mutable std::mutex mu_;
    bool removed_ = false;
};

using JobTempDirHandle = std::shared_ptr<JobTempDir>;

// Removes the job folders in the system temporary directory (or `parent`)
// that carry a mark no live worker holds (remove_abandoned_marked_folder):
// what workers killed before their end left behind. Anything else of that
// name is left alone. Returns how many folders were removed; failures are
// warnings.
std::size_t remove_abandoned_job_temp_dirs();
std::size_t remove_abandoned_job_temp_dirs_in(const std::filesystem::path& parent);

}  // namespace velmora
