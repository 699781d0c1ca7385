#include "import_job/job_temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "config/environment.hpp"
#include "import_job/client.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "velmora-job-";
// A starting worker whose new folder was taken by a sweeping one (in the
// moment between mkdtemp and its lock) makes another; more than a few
// such races in a row mean something else is wrong.
constexpr int kCreateAttempts = 8;

fs::path system_temp_dir() {
    // TMPDIR counts when set and not empty; anything else means /tmp.
    const char* env = std::getenv("TMPDIR");
    return (env && *env) ? fs::path(env) : fs::path("/tmp");
}

// The folder itself, opened without following a link, for its lock.
int open_folder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// True while `path` still names the folder open as `fd`.
bool still_there(const fs::path& path, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void warn_at(std::string message, const fs::path& path) {
    log::write(log::Level::Warn, kImportJobLog, message, {log::field("path", path.string())});
}

// Removes one leftover folder if no live worker holds it; true when removed.
bool remove_if_abandoned(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    int fd = open_folder(path);
    if (fd < 0) return false;
    bool removed = false;
    // The lock is held through the removal, so a worker that opened the
    // folder in the meantime sees it gone and makes another.
    if (try_lock(fd) && still_there(path, fd)) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            warn_at("failed to remove a temporary folder no worker holds: " + Error::os(ec.value()).display(), path);
        } else {
            log::write(log::Level::Info, kImportJobLog, "removed a temporary folder no worker holds",
                       {log::field("path", path.string())});
            removed = true;
        }
    }
    ::close(fd);
    return removed;
}

}  // namespace

std::string bounded_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    constexpr std::size_t kHashDigits = 16;
    return std::string(utf8_prefix(name, max_bytes - kHashDigits - 1)) + "-" + sha256_hex(name).substr(0, kHashDigits);
}

Result<std::shared_ptr<JobTempDir>> JobTempDir::create() { return create_in(system_temp_dir()); }

Result<std::shared_ptr<JobTempDir>> JobTempDir::create_in(const fs::path& parent) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string templ = (parent / kFolderPrefix).string();
        templ += "XXXXXX";
        // mkdtemp makes the folder 0700 whatever the umask.
        if (::mkdtemp(templ.data()) == nullptr) {
            int code = errno;
            return Error::msg("Failed to create the job's temporary folder in " + parent.string() + ": " +
                              Error::os(code).display());
        }
        fs::path path(templ);
        int fd = open_folder(path);
        if (fd < 0) continue;  // already removed by a sweeping worker
        if (try_lock(fd) && still_there(path, fd)) return std::shared_ptr<JobTempDir>(new JobTempDir(path, fd));
        // A sweeping worker holds it and removes it.
        ::close(fd);
    }
    return Error::msg("Failed to create the job's temporary folder in " + parent.string() +
                      ": it was removed by another worker each time");
}

JobTempDir::~JobTempDir() { remove(); }

Result<fs::path> JobTempDir::create_file(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return Error::msg("Invalid temporary file name");
    {
        std::lock_guard lock(mu_);
        if (removed_) return Error::msg("The job's temporary folder is already removed");
    }
    fs::path p = path_ / bounded_name(name, kMaxTempNameBytes);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int code = errno;
        return Error::msg("Failed to create temporary file " + p.string() + ": " + Error::os(code).display());
    }
    ::close(fd);
    return p;
}

void JobTempDir::remove() {
    {
        std::lock_guard lock(mu_);
        if (removed_) return;
        removed_ = true;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) warn_at("failed to remove the job's temporary folder: " + Error::os(ec.value()).display(), path_);
    // Let go only now: until the folder is gone it is still this worker's.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

std::size_t remove_abandoned_job_temp_dirs() { return remove_abandoned_job_temp_dirs_in(system_temp_dir()); }

std::size_t remove_abandoned_job_temp_dirs_in(const fs::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) {
        warn_at("failed to list the temporary folder for leftover job folders: " + Error::os(ec.value()).display(),
                parent);
        return 0;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        if (!entry.filename().string().starts_with(kFolderPrefix)) continue;
        if (remove_if_abandoned(entry)) ++removed;
    }
    if (ec) warn_at("failed to list the temporary folder for leftover job folders: " + Error::os(ec.value()).display(),
                    parent);
    return removed;
}

}  // namespace velmora
