#pragma once
// Media uploads (images, audio, other files a run logs at a step): presign,
// PUT to object storage, register; with the time each step took and the
// service's own timings from the register reply's headers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "cloud/ingest_replies.hpp"
#include "basics/result.hpp"

namespace velmora {

// What is known of one medium; the optional members go to the register
// body only when given.
struct MediaItem {
    std::string run_id;
    std::string storage_key;
    std::uint64_t step = 0;
    std::string key;
    std::string media_type;
    std::string caption;
    std::optional<double> duration_seconds;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

// The service's timings, from x-velmora-* headers of the register reply.
struct MediaRegisterTimings {
    std::optional<std::uint64_t> register_worker_total_ms;
    std::optional<std::uint64_t> register_worker_presign_ms;
    std::optional<std::uint64_t> register_worker_convex_forward_ms;
    std::optional<std::uint64_t> convex_handler_ms;
    std::optional<std::uint64_t> convex_mutation_ms;
};

struct MediaUploadOutcome {
    MediaRegisterTimings register_timings;
    std::uint64_t size_bytes = 0;
    std::uint64_t presign_ms = 0;
    std::uint64_t put_ms = 0;
    std::uint64_t register_ms = 0;
    std::uint64_t total_ms = 0;
};

// A content type from the leading bytes; never fails.
std::string sniff_media_content_type(std::string_view head);

Json build_media_presign_body(const MediaItem& item, const std::string& content_type);
Json build_media_register_body(const MediaItem& item);

boost::asio::awaitable<Result<PresignedUpload>> presign_media_upload(IngestClient client, MediaItem item,
                                                                     std::string content_type);

boost::asio::awaitable<Result<MediaRegisterTimings>> register_media_upload(IngestClient client, MediaItem item);

// Bytes already in memory; the content type is sniffed from them.
boost::asio::awaitable<Result<MediaUploadOutcome>> upload_media_bytes(IngestClient client, MediaItem item,
                                                                      std::string bytes);

// A file the caller holds open (`fd`, kept open until this returns), read
// through its descriptor only; `shown` names it in errors.
boost::asio::awaitable<Result<MediaUploadOutcome>> upload_open_media_file(IngestClient client, MediaItem item,
                                                                          std::string content_type, int fd,
                                                                          std::filesystem::path shown);

}  // namespace velmora
