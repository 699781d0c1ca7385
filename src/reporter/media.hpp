#pragma once
// Media notices: the SDK stages media files on disk and names them in a
// `media` message; the reporter uploads each file and deletes it afterwards.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "async/task_set.hpp"
#include "reporter/reporter_uploads.hpp"
#include "socket/sdk_message.hpp"

namespace velmora {

// How much of a staging file is read to choose its content type.
constexpr std::size_t kMediaHeadBytes = 65536;

// A staging file opened for its upload. It is opened without following a
// symbolic link and must be a regular file: a notice names a file that is
// uploaded and then deleted, and must not be able to point the reporter at
// anything else. A file below the run folder is reached from the run folder
// held open, with no link followed at any part of the way (anyone who can
// write there could plant one a folder up); the folder of a file elsewhere
// is the SDK's choice and is opened as named. The descriptor stays open until
// the upload is done, and the upload reads the file through it only, so a
// file put in place of the checked one afterwards is never read; the
// deletion removes the name from the folder that was opened.
class MediaStagingFile {
public:
    // Opens the file and reads its head: one read of up to kMediaHeadBytes.
    // Errors read "Failed to open {}: {}" or "Failed to read {}: {}" (a
    // link at a folder part below the run folder names that part).
    static Result<MediaStagingFile> open(const HeldFolder& run_dir, const std::filesystem::path& path);

    MediaStagingFile(MediaStagingFile&& other) noexcept;
    MediaStagingFile& operator=(MediaStagingFile&& other) noexcept;
    MediaStagingFile(const MediaStagingFile&) = delete;
    MediaStagingFile& operator=(const MediaStagingFile&) = delete;
    ~MediaStagingFile();

    const std::string& head() const { return head_; }
    // The open file, for the upload to read from its start.
    int fd() const { return fd_; }
    // The folder it was found in and its name there, for its deletion.
    const HeldFolder& folder() const { return folder_; }
    const std::filesystem::path& name() const { return name_; }

private:
    MediaStagingFile(int fd, std::string head, HeldFolder folder, std::filesystem::path name);
    int fd_ = -1;
    std::string head_;
    HeldFolder folder_;
    std::filesystem::path name_;
};

// Deletes a staging file by its name in the folder it was opened from;
// unlinkat removes a link itself, never what it points to.
Status remove_staging_file(const HeldFolder& folder, const std::filesystem::path& name);

// How many media files are read and uploaded at once, across all notices.
constexpr std::size_t kMediaUploadLimit = 10;

// Uploads the files of one notice one after the other, each holding a permit
// of `limiter` while it is read and uploaded; deletes each staging file once
// its upload succeeded. Failures are logged only; the task always succeeds.
boost::asio::awaitable<Status> media_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                 std::shared_ptr<Semaphore> limiter, HeldFolder run_dir,
                                                 std::string run_id, std::string storage_key,
                                                 std::uint64_t step, std::vector<MediaFile> files,
                                                 CancelToken cancel);

// The reporter's running media uploads and the limiter they share.
class MediaUploads {
public:
    MediaUploads(boost::asio::any_io_executor ex, std::shared_ptr<ReporterUploads> uploads, HeldFolder run_dir,
                 std::size_t limit = kMediaUploadLimit);

    // Starts the upload task of one notice.
    void start(const std::string& run_id, const std::string& storage_key, MediaMessage notice);
    // Forgets the tasks that have finished, without waiting.
    void collect_finished();
    // Shutdown: waits up to `limit` for the running uploads; those still
    // running afterwards are abandoned with the process.
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration limit);

    std::size_t running() const { return tasks_.size(); }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<ReporterUploads> uploads_;
    HeldFolder run_dir_;
    std::shared_ptr<Semaphore> limiter_;
    TaskSet tasks_;
};

}  // namespace velmora
