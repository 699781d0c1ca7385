/*
 * Uploads one medium, from memory or from an open file, in three steps that depend on each other:
 * presign, PUT, register. Both upload functions begin with timed_presign, do their own kind of PUT
 * and pass its Status to finish_media_upload, which registers the medium only if the PUT
 * succeeded. A MediaUploadOutcome travels along and collects size and times; it reaches the caller
 * only when every step worked, otherwise the first error does. The content type given to the
 * presign request is the one sent with the PUT.
 */
#include "cloud/media_upload.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

std::uint64_t ms_since(const Clock& clock, Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool starts_with(std::string_view s, std::size_t at, std::string_view magic) {
    // The length is tested first, so a short text gives false; substr would throw if `at` lay
    // beyond the end.
    return s.size() >= at + magic.size() && s.substr(at, magic.size()) == magic;
}

}  // namespace

std::string sniff_media_content_type(std::string_view h) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    // Guards the unchecked reads of bytes 0 and 1 below. Three bytes are also the shortest text
    // signature here, "ID3".
    if (h.size() < 3) return "application/octet-stream";
    // RIFF is a container for several formats: bytes 4 to 7 hold a size and bytes 8 to 11 the
    // format, so 12 bytes are needed to tell WAVE from WEBP.
    if (h.size() >= 12 && starts_with(h, 0, "RIFF") && starts_with(h, 8, "WAVE")) return "audio/wav";
    if (starts_with(h, 0, "fLaC")) return "audio/flac";
    if (starts_with(h, 0, "OggS")) return "audio/ogg";
    if (starts_with(h, 0, "ID3")) return "audio/mpeg";
    // An MPEG audio frame starts with eleven set bits: 0xFF, then a byte whose top three bits are
    // set. FF FB passes; the FF D8 of a JPEG doesn't, as D8 is below E0, and goes on to the next
    // test.
    if (byte(0) == 0xFF && byte(1) >= 0xE0) return "audio/mpeg";
    if (byte(0) == 0xFF && byte(1) == 0xD8) return "image/jpeg";
    // The escape ends before the P, which is no hex digit, so this is the byte 0x89 followed by
    // "PNG".
    if (starts_with(h, 0, "\x89PNG")) return "image/png";
    if (h.size() >= 12 && starts_with(h, 0, "RIFF") && starts_with(h, 8, "WEBP")) return "image/webp";
    return "application/octet-stream";
}

Json build_media_presign_body(const MediaItem& item, const std::string& content_type) {
    Json body = Json::object();
    body["run_id"] = item.run_id;
    body["storage_key"] = item.storage_key;
    body["step"] = item.step;
    body["key"] = item.key;
    body["media_type"] = item.media_type;
    body["content_type"] = content_type;
    return body;
}

Json build_media_register_body(const MediaItem& item) {
    Json body = Json::object();
    body["run_id"] = item.run_id;
    body["storage_key"] = item.storage_key;
    body["step"] = item.step;
    body["key"] = item.key;
    body["media_type"] = item.media_type;
    body["caption"] = item.caption;
    if (item.sample_rate) body["sample_rate"] = *item.sample_rate;
    if (item.channels) body["channels"] = *item.channels;
    // NaN and infinity have no form in JSON. Such a duration, or a negative one like -0.5, is left
    // out and the medium is registered without it.
    if (item.duration_seconds && std::isfinite(*item.duration_seconds) && *item.duration_seconds >= 0.0) {
        // Minus zero counts as zero.
        body["duration_seconds"] = *item.duration_seconds == 0.0 ? 0.0 : *item.duration_seconds;
    }
    if (item.width) body["width"] = *item.width;
    if (item.height) body["height"] = *item.height;
    return body;
}

boost::asio::awaitable<Result<PresignedUpload>> presign_media_upload(IngestClient client, MediaItem item,
                                                                     std::string content_type) {
    co_return co_await request_presigned_upload(std::move(client), "/ingest/media/presign",
                                                build_media_presign_body(item, content_type),
                                                "Invalid presign response");
}

boost::asio::awaitable<Result<MediaRegisterTimings>> register_media_upload(IngestClient client, MediaItem item) {
    std::string url = client.url("/ingest/media/register");
    Result<HttpResponse> r =
        co_await post_json_with_retry(std::move(client), std::move(url), build_media_register_body(item));
    if (!r.ok()) co_return std::move(r).take_error();
    const HttpHeaders& h = r->headers;
    MediaRegisterTimings t;
    // A header that is missing or not a plain decimal leaves its field empty; the registration
    // still counts as done.
    t.register_worker_total_ms = response_header_u64(h, "x-velmora-register-worker-total-ms");
    t.register_worker_presign_ms = response_header_u64(h, "x-velmora-register-worker-presign-ms");
    t.register_worker_convex_forward_ms = response_header_u64(h, "x-velmora-register-worker-convex-forward-ms");
    t.convex_handler_ms = response_header_u64(h, "x-velmora-convex-handler-ms");
    t.convex_mutation_ms = response_header_u64(h, "x-velmora-convex-mutation-ms");
    co_return t;
}

namespace {

// The presign step both uploads begin with; `out` gets its time.
boost::asio::awaitable<Result<PresignedUpload>> timed_presign(IngestClient client, MediaItem item,
                                                              std::string content_type, Clock::time_point total_start,
                                                              MediaUploadOutcome& out) {
    // `out` belongs to the caller's frame, which is suspended while this runs. `client` is copied
    // because its clock is read on the next line.
    Result<PresignedUpload> presigned = co_await presign_media_upload(client, std::move(item), std::move(content_type));
    out.presign_ms = ms_since(*client.clock, total_start);
    co_return presigned;
}

// What both uploads do once their PUT has ended: judge it, register the
// medium and announce it.
boost::asio::awaitable<Result<MediaUploadOutcome>> finish_media_upload(IngestClient client, MediaItem item,
                                                                       std::string s3_key, Status put,
                                                                       Clock::time_point put_start,
                                                                       Clock::time_point total_start,
                                                                       MediaUploadOutcome out) {
    // Refers to the clock that `client` owns, so `client` is copied into the registration below,
    // not moved.
    const Clock& clock = *client.clock;
    // Judged before anything else, so that no medium is registered whose bytes didn't arrive.
    if (!put.ok()) co_return Error::msg(fmt::format("Tigris upload failed: {}", put.error().display()));
    // The PUT ended just before this function was called, so the time covers all its attempts and
    // the waits between them.
    out.put_ms = ms_since(clock, put_start);

    auto register_start = clock.now();
    Result<MediaRegisterTimings> timings = co_await register_media_upload(client, std::move(item));
    if (!timings.ok()) co_return std::move(timings).take_error();
    out.register_ms = ms_since(clock, register_start);
    out.register_timings = *timings;
    // The key is the service's text.
    log::info(kCloudLog, "Uploaded media: {}", quoted_outside_text(s3_key));
    out.total_ms = ms_since(clock, total_start);
    co_return out;
}

}  // namespace

boost::asio::awaitable<Result<MediaUploadOutcome>> upload_media_bytes(IngestClient client, MediaItem item,
                                                                      std::string bytes) {
    std::string content_type = sniff_media_content_type(bytes);
    MediaUploadOutcome out;
    auto total_start = client.clock->now();
    Result<PresignedUpload> presigned = co_await timed_presign(client, item, content_type, total_start, out);
    if (!presigned.ok()) co_return std::move(presigned).take_error();

    // Read before `bytes` is moved into the PUT; afterwards the size would no longer be reliable.
    out.size_bytes = bytes.size();
    auto put_start = client.clock->now();
    Status put = co_await put_presigned_with_retry(client, presigned->put_url, content_type, std::move(bytes));
    Result<MediaUploadOutcome> done = co_await finish_media_upload(
        std::move(client), std::move(item), std::move(presigned->s3_key), std::move(put), put_start, total_start, out);
    co_return done;
}

// The type comes from the caller here; nothing is read from the file to determine it.
boost::asio::awaitable<Result<MediaUploadOutcome>> upload_open_media_file(IngestClient client, MediaItem item,
                                                                          std::string content_type, int fd,
                                                                          std::filesystem::path shown) {
    MediaUploadOutcome out;
    auto total_start = client.clock->now();
    Result<PresignedUpload> presigned = co_await timed_presign(client, item, content_type, total_start, out);
    if (!presigned.ok()) co_return std::move(presigned).take_error();

    struct stat st {};
    // Asks the descriptor, not the name, so the size belongs to the very file that is sent. It is
    // taken after the presign, whose retries may last seconds, and thus right before the PUT.
    if (::fstat(fd, &st) != 0)
        co_return Error::msg(fmt::format("Failed to stat {}: {}", shown.string(), Error::last_os().display()));
    out.size_bytes = std::uint64_t(st.st_size);

    auto put_start = client.clock->now();
    // The size just measured is both the announced length of the upload and the size reported in
    // the outcome.
    Status put = co_await put_presigned_open_file_with_retry(client, presigned->put_url, content_type, fd, shown,
                                                             out.size_bytes);
    Result<MediaUploadOutcome> done = co_await finish_media_upload(
        std::move(client), std::move(item), std::move(presigned->s3_key), std::move(put), put_start, total_start, out);
    co_return done;
}

}  // namespace velmora
