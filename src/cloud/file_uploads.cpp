/*
 * Uploads a run's console log or git diff as plain text through one shared coroutine, with a
 * constant set of words and paths for each kind. The file is read into memory first, then a
 * presigned URL is requested, the bytes are put there, and the file is registered with the
 * service. A failed step ends the upload, except that an operating system error from the read is
 * held back until the presign reply is in.
 */
#include "cloud/file_uploads.hpp"

#include <fmt/format.h>

#include "cloud/ingest_replies.hpp"
#include "async/blocking.hpp"
#include "files/open_path.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

struct FileKind {
    const char* file_kind;
    const char* register_path;
    const char* bad_presign;  // before ": {cause}"
    // This text and the two below are formatted at run time, so the compiler does not check their
    // placeholders: this one takes the path and the cause, the other two one value each.
    const char* unreadable;
    const char* put_failed;
    const char* uploaded;
};

constexpr FileKind kConsoleLog{"console_log", "/ingest/log/register", "Invalid log presign response",
                               "Failed to read log file {}: {}", "Tigris log upload failed: {}",
                               "Uploaded console log: {}"};
constexpr FileKind kGitDiff{"git_diff", "/ingest/diff/register", "Invalid diff presign response",
                            "Failed to read diff file {}: {}", "Tigris diff upload failed: {}",
                            "Uploaded git diff: {}"};

boost::asio::awaitable<Status> upload_text_file(const FileKind& kind, IngestClient client, std::string run_id,
                                                std::string storage_key, HeldFolder folder,
                                                std::filesystem::path relative) {
    const std::filesystem::path path = folder / relative;
    // A link or a FIFO planted in the run folder, at the file's name or at a
    // folder above it, is skipped before anything is asked of the service:
    // whatever it leads to stays on this host.
    auto read = [&folder, &relative] { return read_and_close(folder.open_file(relative, Open::Read | Open::RegularOnly)); };
    // The lambda captures references into this coroutine's frame, which stays alive while the read
    // is awaited.
    Result<std::string> bytes = co_await run_blocking(std::move(read));
    // Other errors than operating system ones end the upload here, with no request made. An
    // operating system error goes on to the presign, and if that fails too, the presign error is
    // the one returned.
    if (!bytes.ok() && !bytes.error().is_os()) co_return std::move(bytes).take_error();

    Json presign = Json::object();
    // Copied, not moved, because the register body needs both values again.
    presign["run_id"] = run_id;
    presign["storage_key"] = storage_key;
    presign["file_kind"] = kind.file_kind;
    presign["content_type"] = "text/plain";
    Result<PresignedUpload> upload =
        co_await request_presigned_upload(client, "/ingest/file/presign", std::move(presign), kind.bad_presign);
    if (!upload.ok()) co_return std::move(upload).take_error();

    if (!bytes.ok())
        co_return Error::msg(fmt::format(fmt::runtime(kind.unreadable), path.string(), bytes.error().display()));
    Status put = co_await put_presigned_with_retry(client, upload->put_url, "text/plain", std::move(*bytes));
    if (!put.ok()) co_return Error::msg(fmt::format(fmt::runtime(kind.put_failed), put.error().display()));

    Json reg = Json::object();
    reg["run_id"] = run_id;
    reg["storage_key"] = storage_key;
    // Registering comes last, so the service is not told of a file whose upload failed.
    Status registered = co_await post_json_with_retry_timed(client, kind.register_path, std::move(reg));
    if (!registered.ok()) co_return registered;
    // The key is the service's text.
    log::info(kCloudLog, fmt::runtime(kind.uploaded), quoted_outside_text(upload->s3_key));
    co_return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> upload_console_log(IngestClient client, std::string run_id, std::string storage_key,
                                                  HeldFolder folder, std::filesystem::path relative) {
    co_return co_await upload_text_file(kConsoleLog, std::move(client), std::move(run_id), std::move(storage_key),
                                        std::move(folder), std::move(relative));
}

boost::asio::awaitable<Status> upload_git_diff(IngestClient client, std::string run_id, std::string storage_key,
                                               HeldFolder folder, std::filesystem::path relative) {
    co_return co_await upload_text_file(kGitDiff, std::move(client), std::move(run_id), std::move(storage_key),
                                        std::move(folder), std::move(relative));
}

}  // namespace velmora
