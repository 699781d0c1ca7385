#include "reporter/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "async/sleep.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// `path` as a path below `base`, judged by their text alone (both made
// absolute against the working folder, "." and ".." folded), as the SDK
// names its staging files below the run folder it was given; none when it
// is not below.
std::optional<fs::path> lexically_below(const fs::path& base, const fs::path& path) {
    std::error_code ec;
    fs::path from = fs::absolute(base, ec).lexically_normal();
    if (ec) return std::nullopt;
    fs::path to = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!from.has_filename() && from.has_relative_path()) from = from.parent_path();
    fs::path relative = to.lexically_relative(from);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative;
}

struct StagingPlace {
    HeldFolder folder;
    fs::path name;
};

// The folder a staging file is opened from, and its name there.
Result<StagingPlace> staging_place(const HeldFolder& run_dir, const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return Error::os(EISDIR);
    if (auto relative = lexically_below(run_dir.path(), path)) {
        auto folder = run_dir.open_folder(relative->parent_path());
        if (!folder) return folder.error();
        return StagingPlace{std::move(*folder), relative->filename()};
    }
    auto folder = HeldFolder::open(path.parent_path());
    if (!folder) return folder.error();
    return StagingPlace{std::move(*folder), name};
}

Error open_failure(const Error& cause, const fs::path& path) {
    // A folder at the name is one more thing that is no staged file.
    if (cause.os_code() == EISDIR) return Error::msg(fmt::format("Failed to open {}: not a regular file", path.string()));
    return file_error(cause, "open", path.string());
}

}  // namespace

Result<MediaStagingFile> MediaStagingFile::open(const HeldFolder& run_dir, const fs::path& path) {
    auto place = staging_place(run_dir, path);
    if (!place) return open_failure(place.error(), path);
    auto opened = place->folder.open_file(place->name, Open::Read | Open::RegularOnly);
    if (!opened) return open_failure(opened.error(), path);
    Fd file{opened->release()};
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
    return MediaStagingFile(file.release(), std::move(head), std::move(place->folder), std::move(place->name));
}

MediaStagingFile::MediaStagingFile(int fd, std::string head, HeldFolder folder, fs::path name)
    : fd_(fd), head_(std::move(head)), folder_(std::move(folder)), name_(std::move(name)) {}

MediaStagingFile::MediaStagingFile(MediaStagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      head_(std::move(other.head_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)) {}

MediaStagingFile& MediaStagingFile::operator=(MediaStagingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        head_ = std::move(other.head_);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
    }
    return *this;
}

MediaStagingFile::~MediaStagingFile() {
    if (fd_ >= 0) close(fd_);
}

Status remove_staging_file(const HeldFolder& folder, const fs::path& name) {
    return folder.remove(name);
}

boost::asio::awaitable<Status> media_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                 std::shared_ptr<Semaphore> limiter, HeldFolder run_dir,
                                                 std::string run_id, std::string storage_key,
                                                 std::uint64_t step, std::vector<MediaFile> files,
                                                 CancelToken cancel) {
    // The blocking calls capture by reference: GCC 12 can destroy a
    // by-value capture twice when the lambda is a temporary of a co_await.
    for (MediaFile& file : files) {
        auto permit = co_await Semaphore::acquire_owned(limiter, 1, &cancel);
        if (!permit) co_return ok_status();  // the reporter is going away
        const std::filesystem::path path = file.path;

        auto staged = co_await run_blocking([&run_dir, &path] { return MediaStagingFile::open(run_dir, path); });
        std::optional<std::string> error;
        if (!staged.ok()) {
            error = staged.error().display();
        } else {
            MediaUploadItem item{run_id,           storage_key,     step,
                                 std::move(file.key), std::move(file.media_type),
                                 std::move(file.caption), file.sample_rate};
            Status uploaded;
            HeldFolder folder;
            std::filesystem::path name;
            {
                MediaStagingFile opened = std::move(staged).value();
                const std::string content_type = uploads->sniff_media_content_type(opened.head());
                uploaded = co_await uploads->upload_media_file(item, content_type, opened.fd(), path);
                folder = opened.folder();
                name = opened.name();
            }  // closed before the file is deleted
            if (uploaded.ok()) {
                auto removed = co_await run_blocking([&folder, &name] { return remove_staging_file(folder, name); });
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
                           HeldFolder run_dir, std::size_t limit)
    : ex_(ex),
      uploads_(std::move(uploads)),
      run_dir_(std::move(run_dir)),
      limiter_(std::make_shared<Semaphore>(limit)),
      tasks_(std::move(ex)) {}

void MediaUploads::start(const std::string& run_id, const std::string& storage_key,
                         MediaMessage notice) {
    tasks_.spawn(media_upload_task(uploads_, limiter_, run_dir_, run_id, storage_key, notice.step,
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
