/*
 * Implements the reporter's upload interface by forwarding each call to the cloud function that
 * does the work, over one client held by the object. The class stays private to this file, so
 * callers obtain it through make_ingest_uploads and see only ReporterUploads. Media takes one step
 * more than the rest: its item is first translated into the cloud layer's own type.
 */
#include "reporter/ingest_uploads.hpp"

#include "cloud/file_uploads.hpp"
#include "cloud/media_upload.hpp"
#include "cloud/run_writes.hpp"

namespace velmora {

namespace {

class IngestUploads : public ReporterUploads {
public:
    explicit IngestUploads(IngestClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<Status> upload_console_log(const std::string& run_id,
                                                      const std::string& storage_key, const HeldFolder& run_dir,
                                                      const std::filesystem::path& relative) override {
        // The velmora:: prefix is needed here and below: without it the name would resolve to the
        // member itself and not to the free function.
        co_return co_await velmora::upload_console_log(client_, run_id, storage_key, run_dir, relative);
    }
    boost::asio::awaitable<Status> upload_git_diff(const std::string& run_id,
                                                   const std::string& storage_key, const HeldFolder& run_dir,
                                                   const std::filesystem::path& relative) override {
        co_return co_await velmora::upload_git_diff(client_, run_id, storage_key, run_dir, relative);
    }
    boost::asio::awaitable<Status> post_run_stop(const std::string& run_id, const Json& stop) override {
        co_return co_await velmora::post_run_stop(client_, run_id, stop);
    }
    // The one override that is not a coroutine: it answers at once from the bytes in head, without
    // using client_.
    std::string sniff_media_content_type(std::string_view head) const override {
        return velmora::sniff_media_content_type(head);
    }
    // Works on a descriptor the caller has already opened; this method itself neither opens nor
    // closes it.
    boost::asio::awaitable<Status> upload_media_file(const MediaUploadItem& item,
                                                     const std::string& content_type, int fd,
                                                     const std::filesystem::path& shown) override {
        // The item is const, so its fields are copied into a separate MediaItem that can be moved
        // into the upload.
        MediaItem media;
        media.run_id = item.run_id;
        media.storage_key = item.storage_key;
        media.step = item.step;
        media.key = item.key;
        media.media_type = item.media_type;
        media.caption = item.caption;
        media.sample_rate = item.sample_rate;
        auto uploaded = co_await velmora::upload_open_media_file(client_, std::move(media), content_type, fd, shown);
        // The caller learns only whether the upload worked: its error is passed on, and success
        // becomes a plain ok status.
        if (!uploaded.ok()) co_return std::move(uploaded).take_error();
        co_return ok_status();
    }

private:
    IngestClient client_;
};

}  // namespace

// Shared ownership lets several holders use the same object, which lives until the last of them
// lets go.
std::shared_ptr<ReporterUploads> make_ingest_uploads(IngestClient client) {
    return std::make_shared<IngestUploads>(std::move(client));
}

}  // namespace velmora
