// The two transfers of a W&B file: to a local file in bounded memory, and
// to memory for small files. One retry rule, one rule for the key.

#include "export_wandb/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "async/blocking.hpp"
#include "logging/log.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"

namespace velmora {

namespace {

std::string os_text(int code) { return Error::os(code).display(); }

// The file system's error about one file: "<path>: <system text> (os error N)".
std::string file_error_text(const std::filesystem::path& path, int code) {
    return path.string() + ": " + os_text(code != 0 ? code : EIO);
}

// The status a failed request still tells: a head that arrived before its
// body broke off.
bool is_2xx(int s) { return s >= 200 && s <= 299; }

// Where a download goes: `relative` below a held folder, whose folder
// parts are made and reached without following a link, made with `mode`.
struct DownloadTarget {
    HeldFolder folder;
    std::filesystem::path relative;
    mode_t mode = 0666;

    std::filesystem::path shown() const { return folder / relative; }
};

// The file one attempt fills, shared with its request.
struct DownloadFile {
    std::optional<AtomicFileWriter> writer;
    // Why the file's folder could not be had: the system's reason, or a
    // refusal that names the part it met.
    std::optional<Error> folder_failure;
};

// The file a download fills, made once a 2xx answer arrives, folders and
// all, so that a refused download leaves nothing behind. It has no name
// until its body is complete, then takes the target's place: a link planted
// at the target is replaced, never followed. The descriptor, or -errno.
int open_download_file(DownloadFile& file, const DownloadTarget& target) {
    const std::filesystem::path parent = target.relative.parent_path();
    auto dir = target.folder.open_folder(parent, Open::Create);
    if (!dir) {
        file.folder_failure = dir.error();
        return -dir.error().os_code().value_or(EIO);
    }
    auto opened =
        AtomicFileWriter::open(*dir, target.relative.filename(), {.mode = target.mode, .name_in_errors = false});
    if (!opened) return -opened.error().os_code().value_or(EIO);
    file.writer = std::move(*opened);
    return file.writer->fd();
}

// Removes what an earlier download left at the target, never through a
// link at one of its folder parts.
boost::asio::awaitable<void> remove_partial_download_at(DownloadTarget target) {
    auto remove = [target] {
        // A folder part that is missing, or a link, holds nothing of ours.
        auto dir = target.folder.open_folder(target.relative.parent_path());
        if (!dir) return 0;
        Status removed = dir->remove(target.relative.filename());
        return removed ? 0 : removed.error().os_code().value_or(EIO);
    };
    const int code = co_await run_blocking(std::move(remove));
    if (code != 0 && code != ENOENT)
        log::write(log::Level::Warn, kWandbLog, "failed to remove partial download: " + os_text(code),
                   {log::field("path", target.shown().string())});
}

// One transfer: to `target` when given, else into memory.
struct TransferMode {
    const char* operation;   // "stream_to_file" / "download_bytes"
    const char* noun;        // "file" / "bytes"
    std::optional<DownloadTarget> target;
    // The size of the file written, set once it is complete.
    std::uint64_t* written = nullptr;
    ListedSize listed;
};

// A body shorter than its listing says is a part of the file, not the file:
// the read error of that attempt.
std::optional<HttpError> short_of_listing(const HttpResponse& r, ListedSize listed) {
    const std::uint64_t listed_size = listed.bytes;
    if (listed_size == 0 || r.body_size >= listed_size) return std::nullopt;
    HttpError e{HttpErrorKind::Body, r.url, "the body is shorter than the file's listed size", false};
    e.status = r.status;
    e.cause = fmt::format("the body is {} bytes of the {} the file is listed at", r.body_size, listed_size);
    return e;
}

boost::asio::awaitable<DownloadResult<std::string>> transfer(WandbClient client, std::string url, TransferMode mode) {
    const bool presigned = is_presigned_url(url);
    // The key goes to W&B itself only: never to storage, never to any other
    // origin a file URL might name.
    const bool send_key = !presigned && client.same_origin_as_base(url);
    using R = DownloadResult<std::string>;
    auto attempt = [&](RetryAttempt a) -> boost::asio::awaitable<RetryStep<R>> {
        // Built only when an attempt fails: most attempts succeed.
        auto exhausted = [&url] {
            return R(DownloadError::other("Download failed after max retries: " + redact_url_query(url)));
        };
        HttpRequest req;
        req.url = url;
        req.secret_url = true;
        req.path_as_is = true;
        // A file host could fill the disk: no body is taken past the size
        // listed for a file that cannot have grown since, nor past what the
        // reply itself announces.
        if (mode.listed.bytes > 0 && !mode.listed.may_grow)
            req.listed_body_bytes = mode.listed.bytes;
        else
            req.length_bounds_body = true;
        if (send_key) req.headers.push_back({"Authorization", client.basic_auth()});
        // Shared with the request, which may outlive this attempt when it is
        // cancelled.
        auto file = std::make_shared<DownloadFile>();
        if (mode.target)
            req.response_fd = [file, target = *mode.target] { return open_download_file(*file, target); };
        HttpResult r = co_await client.transfer_http.send(std::move(req));

        HttpResponse head_only;
        const HttpResponse* resp = nullptr;
        std::optional<HttpError> short_body;
        if (r.ok() && is_2xx(r.value().status)) short_body = short_of_listing(r.value(), mode.listed);
        if (r.ok() && !short_body) {
            resp = &r.value();
        } else {
            const HttpError& e = short_body ? *short_body : r.error();
            if (e.kind == HttpErrorKind::Body && is_2xx(e.status)) {
                if (mode.target) co_await remove_partial_download_at(*mode.target);
                const std::filesystem::path shown = mode.target ? mode.target->shown() : std::filesystem::path();
                if (mode.target && e.file_create_failed) {
                    if (const auto& failure = file->folder_failure) {
                        // A link met on the way names itself; the system's
                        // reason names the folder the file was to go in.
                        if (!failure->is_os()) co_return RetryStep<R>::stop(DownloadError::other(failure->display()));
                        co_return RetryStep<R>::stop(DownloadError::other(
                            "mkdir failed: " + file_error_text(shown.parent_path(), *failure->os_code())));
                    }
                    co_return RetryStep<R>::stop(
                        DownloadError::other("Create file failed: " + file_error_text(shown, e.file_errno)));
                }
                if (mode.target && e.file_write_failed) {
                    co_return RetryStep<R>::stop(DownloadError::other(
                        (e.file_flush_failed ? "Flush failed: " : "Write failed: ") + file_error_text(shown, e.file_errno)));
                }
                if (e.body_too_large)
                    co_return RetryStep<R>::stop(DownloadError::other(fmt::format(
                        "Download of {} is larger than {} MiB", redact_url_query(url), kMaxDownloadBytes >> 20)));
                if (!a.last) {
                    log::warn(kWandbLog, "Download read error (attempt {}): {}", a.number - 1, e.display());
                    co_return RetryStep<R>::retry(exhausted());
                }
                co_return RetryStep<R>::stop(
                    DownloadError::other(fmt::format("{}: {}", mode.target ? "Read error" : "Read failed", e.display())));
            }
            if (e.kind == HttpErrorKind::Body && e.status != 0 && !e.timed_out && !e.body_too_large) {
                // A non-2xx head whose body broke off: judged by its status.
                head_only.status = e.status;
                resp = &head_only;
            } else if (retried_wandb_transport_failure(e)) {
                log::warn(kWandbLog, "Download error (attempt {}): {}", a.number - 1, e.display());
                co_return RetryStep<R>::retry(exhausted());
            } else {
                co_return RetryStep<R>::stop(DownloadError::other("Download failed: " + e.display()));
            }
        }

        const int status = resp->status;
        if (status == 429) {
            Clock::duration wait = a.next_wait;
            if (auto secs = parse_retry_after(*resp)) wait = retry_after_wait(*secs);
            log::warn(kWandbLog, "Rate limited downloading {}, retrying...", mode.noun);
            co_return RetryStep<R>::retry(exhausted()).after(wait);
        }
        if (status >= 500 && status <= 599) {
            log::warn(kWandbLog, "Server error {} downloading {}, retrying...", status_text(status), mode.noun);
            co_return RetryStep<R>::retry(exhausted());
        }
        if ((status == 401 || status == 403) && presigned) {
            classify_download_failure(client, mode.operation, url, status, *resp);
            co_return RetryStep<R>::stop(DownloadError::expired(url));
        }
        if (!is_2xx(status)) {
            classify_download_failure(client, mode.operation, url, status, *resp);
            co_return RetryStep<R>::stop(DownloadError::http_status(url, static_cast<std::uint16_t>(status)));
        }
        if (mode.target) {
            struct stat written {};
            if (file->writer && mode.written != nullptr && ::fstat(file->writer->fd(), &written) == 0)
                *mode.written = static_cast<std::uint64_t>(written.st_size);
            Status named = file->writer ? file->writer->commit() : Status(Error::os(EIO));
            if (!named)
                co_return RetryStep<R>::stop(DownloadError::other(
                    "Create file failed: " + file_error_text(mode.target->shown(), named.error().os_code().value_or(EIO))));
        }
        co_return RetryStep<R>::stop(std::move(r.value().body));
    };
    RetryContext ctx{client.clock.get(), nullptr, std::string(), {}};
    const RetryPolicy policy = wandb_retry_policy();
    R done = co_await run_with_retry(policy, std::move(ctx), std::move(attempt));
    co_return done;
}

}  // namespace

std::string DownloadError::display() const {
    switch (kind) {
        case Kind::PresignedUrlExpired: return "Presigned download URL expired: " + redact_url_query(url);
        case Kind::HttpStatus: return fmt::format("Download failed ({}): {}", status_text(status), redact_url_query(url));
        case Kind::Other: break;
    }
    return message;
}

ListedSize listed_size_of(const WandbFile& file, std::string_view run_state) {
    return {file.sizeBytes, run_state == "running"};
}

boost::asio::awaitable<DownloadResult<std::uint64_t>> stream_wandb_file_to_path(WandbClient client, std::string url,
                                                                                HeldFolder folder,
                                                                                std::filesystem::path relative,
                                                                                mode_t file_mode,
                                                                                ListedSize listed) {
    std::uint64_t written = 0;
    // Named, not a temporary inside the co_await: GCC 12 would destroy it twice.
    TransferMode mode{"stream_to_file", "file", DownloadTarget{std::move(folder), std::move(relative), file_mode},
                      &written, listed};
    auto r = co_await transfer(client, url, std::move(mode));
    if (!r.ok()) co_return r.error();
    co_return written;
}

boost::asio::awaitable<DownloadResult<std::string>> download_wandb_file_bytes(WandbClient client, std::string url,
                                                                            ListedSize listed) {
    TransferMode mode{"download_bytes", "bytes", std::nullopt, nullptr, listed};
    auto r = co_await transfer(client, url, std::move(mode));
    co_return r;
}

void classify_download_failure(const WandbClient& client, std::string_view operation, std::string_view url,
                               int status, const HttpResponse& response) {
    if (status != 401 && status != 403 && status != 404) return;
    Json fields = download_url_diagnostic_fields(url);
    fields["operation"] = operation;
    fields["httpStatus"] = status;
    std::string text = status_text(status);
    if (text.find("<unknown status code>") == std::string::npos) fields["httpStatusText"] = text.substr(4);
    Json headers = Json::object();
    for (const char* name : {"cf-ray", "server", "via", "www-authenticate", "x-amz-id-2", "x-amz-request-id",
                             "x-guploader-uploadid", "x-request-id"}) {
        // The server's words, which may quote the request's credentials.
        if (auto v = visible_header(response, name)) headers[name] = quoted_outside_text(*v);
    }
    if (!headers.empty()) fields["responseHeaders"] = std::move(headers);
    std::string message;
    if (status == 404)
        message = "W&B download URL returned 404";
    else if (is_presigned_url(url))
        message = "W&B presigned download URL returned auth failure";
    else
        message = "W&B authenticated download URL returned auth failure";
    emit_download_diagnostic(client, "warn", message, std::move(fields));
}

}  // namespace velmora
