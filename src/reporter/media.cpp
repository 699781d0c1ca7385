#include "reporter/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/file_error.hpp"
#include "common/fixed_name_file.hpp"
#include "common/log.hpp"

namespace velmora {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<MediaStagingFile> MediaStagingFile::open(const std::filesystem::path& path) {
    auto opened = open_fixed_name(path, O_RDONLY);
    if (!opened) {
        // A folder at the name is one more thing that is no staged file.
        if (opened.error().os_code() == EISDIR)
            return Error::msg(fmt::format("Failed to open {}: not a regular file", path.string()));
        return file_error(opened.error(), "open", path.string());
    }
    Fd file{*opened};
    struct stat st{};
    if (fstat(file.fd, &st) != 0) return file_error(Error::last_os(), "open", path.string());
    std::string head(kMediaHeadBytes, '\0');
    ssize_t n;
    do {
        n = read(file.fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return Error::msg(
            fmt::format("Failed to read {}: {}", path.string(), Error::last_os().display()));
    }
    head.resize(static_cast<std::size_t>(n));
    std::filesystem::path through_fd = fmt::format("/proc/self/fd/{}", file.fd);
    struct stat again{};
    const bool procfs = ::stat(through_fd.c_str(), &again) == 0 && again.st_dev == st.st_dev &&
                        again.st_ino == st.st_ino;
    return MediaStagingFile(file.release(), std::move(head), procfs ? through_fd : path);
}

MediaStagingFile::MediaStagingFile(int fd, std::string head, std::filesystem::path upload_path)
    : fd_(fd), head_(std::move(head)), upload_path_(std::move(upload_path)) {}

MediaStagingFile::MediaStagingFile(MediaStagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      head_(std::move(other.head_)),
      upload_path_(std::move(other.upload_path_)) {}

MediaStagingFile& MediaStagingFile::operator=(MediaStagingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        head_ = std::move(other.head_);
        upload_path_ = std::move(other.upload_path_);
    }
    return *this;
}

MediaStagingFile::~MediaStagingFile() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// Deletes an uploaded staging file; unlink removes a link itself, never
// what it points to.
Status remove_staging_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return Error::last_os();
    return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> media_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                 std::shared_ptr<Semaphore> limiter,
                                                 std::string run_id, std::string storage_key,
                                                 std::uint64_t step, std::vector<MediaFile> files,
                                                 CancelToken cancel) {
    // The blocking calls capture by reference: GCC 12 can destroy a
    // by-value capture twice when the lambda is a temporary of a co_await.
    for (MediaFile& file : files) {
        auto permit = co_await Semaphore::acquire_owned(limiter, 1, &cancel);
        if (!permit) co_return ok_status();  // the reporter is going away
        const std::filesystem::path path = file.path;

        auto staged = co_await run_blocking([&path] { return MediaStagingFile::open(path); });
        std::optional<std::string> error;
        if (!staged.ok()) {
            error = staged.error().display();
        } else {
            MediaUploadItem item{run_id,           storage_key,     step,
                                 std::move(file.key), std::move(file.media_type),
                                 std::move(file.caption), file.sample_rate};
            Status uploaded;
            {
                MediaStagingFile opened = std::move(staged).value();
                const std::string content_type = uploads->sniff_media_content_type(opened.head());
                uploaded = co_await uploads->upload_media_file(item, content_type, opened.upload_path());
            }  // closed before the file is deleted
            if (uploaded.ok()) {
                auto removed = co_await run_blocking([&path] { return remove_staging_file(path); });
                if (!removed.ok())
                    log::warn("velmora::cloud", "Failed to delete staging file {}: {}", path.string(),
                              removed.error().display());
            } else {
                error = uploaded.error().display();
            }
        }
        if (error)
            log::error("velmora::reporter", "Media upload failed for {}: {}", path.string(), *error);
    }
    co_return ok_status();
}

MediaUploads::MediaUploads(boost::asio::any_io_executor ex, std::shared_ptr<ReporterUploads> uploads,
                           std::size_t limit)
    : ex_(ex),
      uploads_(std::move(uploads)),
      limiter_(std::make_shared<Semaphore>(limit)),
      tasks_(std::move(ex)) {}

void MediaUploads::start(const std::string& run_id, const std::string& storage_key,
                         MediaMessage notice) {
    tasks_.spawn(media_upload_task(uploads_, limiter_, run_id, storage_key, notice.step,
                                   std::move(notice.files), tasks_.token()));
}

void MediaUploads::collect_finished() {
    while (tasks_.try_join_next()) {
    }
}

boost::asio::awaitable<void> MediaUploads::wait(std::chrono::steady_clock::duration limit) {
    CancelToken timeout;
    Deadline deadline(ex_, limit, timeout);
    while (!tasks_.empty()) {
        std::optional<Status> finished = co_await tasks_.join_next(&timeout);
        if (finished) continue;
        if (timeout.cancelled())
            log::warn("velmora::reporter", "Shutdown: timed out waiting for media uploads");
        break;
    }
}

}  // namespace velmora
