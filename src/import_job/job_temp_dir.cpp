#include "import_job/job_temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/log.hpp"
#include "import_job/client.hpp"

namespace velmora {
namespace fs = std::filesystem;

Result<std::shared_ptr<JobTempDir>> JobTempDir::create() {
    // TMPDIR counts when set and not empty; anything else means /tmp.
    const char* env = std::getenv("TMPDIR");
    fs::path parent = (env && *env) ? fs::path(env) : fs::path("/tmp");
    return create_in(parent);
}

Result<std::shared_ptr<JobTempDir>> JobTempDir::create_in(const fs::path& parent) {
    std::string templ = (parent / "velmora-job-XXXXXX").string();
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(templ.data()) == nullptr) {
        int code = errno;
        return Error::msg("Failed to create the job's temporary folder in " + parent.string() + ": " +
                          Error::os(code).display());
    }
    return std::shared_ptr<JobTempDir>(new JobTempDir(fs::path(templ)));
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
    fs::path p = path_ / std::string(name);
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
    if (ec)
        log::write(log::Level::Warn, kImportJobLog,
                   "failed to remove the job's temporary folder: " + Error::os(ec.value()).display(),
                   {log::field("path", path_.string())});
}

}  // namespace velmora
