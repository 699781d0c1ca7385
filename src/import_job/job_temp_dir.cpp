#include "import_job/job_temp_dir.hpp"


#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "files/marked_folder.hpp"
#include "basics/sha256.hpp"
#include "basics/text.hpp"
#include "import_job/client.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "velmora-job-";
// A starting worker whose new folder was taken by a sweeping one (in the
// moment between its making and its lock) makes another; more than a few
// such races in a row mean something else is wrong.
constexpr int kCreateAttempts = 8;

fs::path system_temp_dir() {
    // TMPDIR counts when set and not empty; anything else means /tmp.
    const char* env = std::getenv("TMPDIR");
    return (env && *env) ? fs::path(env) : fs::path("/tmp");
}

void warn_at(std::string message, const fs::path& path) {
    log::write(log::Level::Warn, kImportJobLog, message, {log::field("path", path.string())});
}

}  // namespace

std::string bounded_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    constexpr std::size_t kHashDigits = 16;
    return std::string(utf8_prefix(name, max_bytes - kHashDigits - 1)) + "-" + sha256_hex(name).substr(0, kHashDigits);
}

Result<std::shared_ptr<JobTempDir>> JobTempDir::create() { return create_in(system_temp_dir()); }

Result<std::shared_ptr<JobTempDir>> JobTempDir::create_in(const fs::path& parent) {
    auto failed = [&parent](const std::string& why) {
        return Error::msg("Failed to create the job's temporary folder in " + parent.string() + ": " + why);
    };
    // The temporary directory is the person's choice: a link, or under one.
    auto held_parent = HeldFolder::open(parent);
    if (!held_parent) return failed(held_parent.error().display());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        auto made = make_marked_folder(*held_parent, kFolderPrefix);
        if (!made) return failed(made.error().display());
        if (*made) return std::shared_ptr<JobTempDir>(new JobTempDir(std::move(*held_parent), std::move(**made)));
        // A sweeping worker took it before its mark was locked.
    }
    return failed("it was removed by another worker each time");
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
    const fs::path file = bounded_name(name, kMaxTempNameBytes);
    auto fd = folder_.open_file(file, Open::Write | Open::Create | Open::Exclusive, kTempFileMode);
    if (!fd)
        return Error::msg("Failed to create temporary file " + (folder_ / file).string() + ": " + fd.error().display());
    return file;
}

Result<int> JobTempDir::open_file(const fs::path& name) const {
    auto fd = folder_.open_file(name, Open::Read | Open::RegularOnly);
    if (!fd) return file_error(fd.error(), "open", (folder_ / name).string());
    return fd->release();
}

Status JobTempDir::remove_file(const fs::path& name) const {
    if (Status removed = folder_.remove(name); !removed && removed.error().os_code() != ENOENT) return removed;
    return ok_status();
}

void JobTempDir::remove() {
    {
        std::lock_guard lock(mu_);
        if (removed_) return;
        removed_ = true;
    }
    // The mark goes last and is let go only then: until the folder is gone
    // it is still this worker's.
    if (Status removed = remove_marked_folder(parent_, name_, folder_, mark_); !removed)
        warn_at("failed to remove the job's temporary folder: " + removed.error().display(), path());
}

std::size_t remove_abandoned_job_temp_dirs() { return remove_abandoned_job_temp_dirs_in(system_temp_dir()); }

std::size_t remove_abandoned_job_temp_dirs_in(const fs::path& parent) {
    auto failed = [&parent](const Error& e) {
        warn_at("failed to list the temporary folder for leftover job folders: " + e.display(), parent);
        return std::size_t(0);
    };
    auto held = HeldFolder::open(parent);
    if (!held) return failed(held.error());
    auto names = held->list();
    if (!names) return failed(names.error());
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!name.starts_with(kFolderPrefix)) continue;
        auto gone = remove_abandoned_marked_folder(*held, name);
        if (!gone) {
            warn_at("failed to remove a temporary folder no worker holds: " + gone.error().display(), parent / name);
        } else if (*gone) {
            log::write(log::Level::Info, kImportJobLog, "removed a temporary folder no worker holds",
                       {log::field("path", (parent / name).string())});
            ++removed;
        }
    }
    return removed;
}

}  // namespace velmora
