#pragma once
// The object-storage uploads and the stop request of the reporter's console
// log, diff, media and finish tasks, behind one narrow interface: the real
// one goes through the shared ingest client, tests put a fake in its place.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// One staged media file as the service registers it.
struct MediaUploadItem {
    std::string run_id;
    std::string storage_key;
    std::uint64_t step = 0;
    std::string key;
    std::string media_type;
    std::string caption;
    std::optional<std::uint32_t> sample_rate;
};

class ReporterUploads {
public:
    virtual ~ReporterUploads() = default;

    // Presign, PUT of the whole file, register. The file is `relative` below
    // the run folder, reached without following a link. The error is the
    // operation's own text, for the caller to put in its log line.
    virtual boost::asio::awaitable<Status> upload_console_log(const std::string& run_id,
                                                              const std::string& storage_key,
                                                              const HeldFolder& run_dir,
                                                              const std::filesystem::path& relative) = 0;
    virtual boost::asio::awaitable<Status> upload_git_diff(const std::string& run_id,
                                                           const std::string& storage_key,
                                                           const HeldFolder& run_dir,
                                                           const std::filesystem::path& relative) = 0;
    // /ingest/stop with the stop event as it stands.
    virtual boost::asio::awaitable<Status> post_run_stop(const std::string& run_id,
                                                         const Json& stop) = 0;
    // The content type a media file's first bytes call for.
    virtual std::string sniff_media_content_type(std::string_view head) const = 0;
    // Presign, streamed PUT and register of one media file, read through
    // `fd` (open until this returns) only; `shown` names it in errors.
    virtual boost::asio::awaitable<Status> upload_media_file(const MediaUploadItem& item,
                                                             const std::string& content_type, int fd,
                                                             const std::filesystem::path& shown) = 0;
};

}  // namespace velmora
