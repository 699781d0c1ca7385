// The two transfers of a W&B file: to a local file in bounded memory, and
// to memory for small files. One retry rule, one rule for the key.

#include "export_wandb/download.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/retry.hpp"
#include "common/secret_redaction.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string os_text(int code) { return Error::os(code).display(); }

// The file system's error about one file: "<path>: <system text> (os error N)".
std::string file_error_text(const std::filesystem::path& path, int code) {
    return path.string() + ": " + os_text(code != 0 ? code : EIO);
}

// The status a failed request still tells: a head that arrived before its
// body broke off.
bool is_2xx(int s) { return s >= 200 && s <= 299; }

// The file a download fills, made once a 2xx answer arrives, folders and
// all, so that a refused download leaves nothing behind. It has no name
// until its body is complete, then takes the target's place: a link planted
// at the target is replaced, never followed. The descriptor, or -errno.
int open_download_file(std::optional<AtomicFileWriter>& file, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return -ec.value();
    }
    auto opened = AtomicFileWriter::open(path, {.name_in_errors = false});
    if (!opened) return -opened.error().os_code().value_or(EIO);
    file = std::move(*opened);
    return file->fd();
}

// One transfer: to `path` when given, else into memory.
struct TransferMode {
    const char* operation;   // "stream_to_file" / "download_bytes"
    const char* noun;        // "file" / "bytes"
    std::optional<std::filesystem::path> path;
};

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
        if (send_key) req.headers.push_back({"Authorization", client.basic_auth()});
        // Shared with the request, which may outlive this attempt when it is
        // cancelled.
        auto file = std::make_shared<std::optional<AtomicFileWriter>>();
        if (mode.path)
            req.response_fd = [file, path = *mode.path] { return open_download_file(*file, path); };
        else
            req.max_body_bytes = kMaxDownloadBytes;
        HttpResult r = co_await client.transfer_http.send(std::move(req));

        HttpResponse head_only;
        const HttpResponse* resp = nullptr;
        if (r.ok()) {
            resp = &r.value();
        } else {
            const HttpError& e = r.error();
            if (e.kind == HttpErrorKind::Body && is_2xx(e.status)) {
                if (mode.path) co_await remove_partial_download(*mode.path);
                if (mode.path && e.file_create_failed) {
                    // The client makes the missing folders with the file: a
                    // parent that is still no folder is where it failed.
                    const std::filesystem::path parent = mode.path->parent_path();
                    std::error_code ec;
                    if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
                        co_return RetryStep<R>::stop(
                            DownloadError::other("mkdir failed: " + file_error_text(parent, e.file_errno)));
                    co_return RetryStep<R>::stop(
                        DownloadError::other("Create file failed: " + file_error_text(*mode.path, e.file_errno)));
                }
                if (mode.path && e.file_write_failed) {
                    co_return RetryStep<R>::stop(DownloadError::other(
                        (e.file_flush_failed ? "Flush failed: " : "Write failed: ") +
                        file_error_text(*mode.path, e.file_errno)));
                }
                if (e.body_too_large)
                    co_return RetryStep<R>::stop(DownloadError::other(fmt::format(
                        "Download of {} is larger than {} MiB", redact_url_query(url), kMaxDownloadBytes >> 20)));
                if (!a.last) {
                    log::warn(kWandbLog, "Download read error (attempt {}): {}", a.number - 1, e.display());
                    co_return RetryStep<R>::retry(exhausted());
                }
                co_return RetryStep<R>::stop(
                    DownloadError::other(fmt::format("{}: {}", mode.path ? "Read error" : "Read failed", e.display())));
            }
            if (e.kind == HttpErrorKind::Body && e.status != 0 && !e.timed_out) {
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
        if (mode.path) {
            Status named = *file ? (*file)->commit() : Status(Error::os(EIO));
            if (!named)
                co_return RetryStep<R>::stop(DownloadError::other(
                    "Create file failed: " + file_error_text(*mode.path, named.error().os_code().value_or(EIO))));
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

std::optional<std::uint64_t> parse_retry_after(const HttpResponse& response) {
    auto v = response.header("retry-after");
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return parse_decimal_u64(*v);
}

boost::asio::awaitable<DownloadResult<std::uint64_t>> stream_wandb_file_to_path(WandbClient client, std::string url,
                                                                                std::filesystem::path path) {
    // Named, not a temporary inside the co_await: GCC 12 would destroy it twice.
    TransferMode mode{"stream_to_file", "file", path};
    auto r = co_await transfer(client, url, std::move(mode));
    if (!r.ok()) co_return r.error();
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    co_return static_cast<std::uint64_t>(ec ? 0 : size);
}

boost::asio::awaitable<DownloadResult<std::string>> download_wandb_file_bytes(WandbClient client, std::string url) {
    TransferMode mode{"download_bytes", "bytes", std::nullopt};
    auto r = co_await transfer(client, url, std::move(mode));
    co_return r;
}

boost::asio::awaitable<void> remove_partial_download(std::filesystem::path path) {
    auto remove = [path] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return ec;
    };
    auto code = co_await run_blocking(std::move(remove));
    if (code && code.value() != ENOENT)
        log::write(log::Level::Warn, kWandbLog, "failed to remove partial download: " + os_text(code.value()),
                   {log::field("path", path.string())});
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
        auto v = response.header(name);
        // The server's words, which may quote the request's credentials.
        if (v && visible_ascii(*v)) headers[name] = redact_outside_text(*v);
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
