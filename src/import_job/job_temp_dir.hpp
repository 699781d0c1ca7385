#pragma once
// One private folder per import job for its temporary files (history
// segments, media being staged). The folder is made with mkdtemp (mode
// 0700) in TMPDIR when set, else /tmp, so nobody else can list it, plant a
// link in it or guess a name in it. Files are created exclusively, never
// through a link, mode 0600. The folder and everything left in it are
// removed when the job ends: by remove() or at destruction.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"

namespace velmora {

class JobTempDir {
public:
    // A new folder "velmora-job-XXXXXX" in the system temporary directory.
    static Result<std::shared_ptr<JobTempDir>> create();
    // The same in `parent` (tests).
    static Result<std::shared_ptr<JobTempDir>> create_in(const std::filesystem::path& parent);

    ~JobTempDir();
    JobTempDir(const JobTempDir&) = delete;
    JobTempDir& operator=(const JobTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the empty file `name` in the folder with O_CREAT | O_EXCL |
    // O_NOFOLLOW, mode 0600, and returns its path. `name` must be one plain
    // path component: no "/", no NUL, not "." or "..".
    Result<std::filesystem::path> create_file(std::string_view name) const;

    // Removes the folder and its content; later calls do nothing. A failure
    // is logged as a warning.
    void remove();

private:
    explicit JobTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    mutable std::mutex mu_;
    bool removed_ = false;
};

using JobTempDirHandle = std::shared_ptr<JobTempDir>;

}  // namespace velmora
