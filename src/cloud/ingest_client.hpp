#pragma once
// The one client of the platform's ingest service and its request policies.
// Every request to the service, and every upload to a presigned URL, goes
// through one of the policies here: they fix the request form (URL, headers,
// body), the attempts (four), the waits between them (1 s, 2 s, 4 s), which
// outcomes are retried, and the exact error texts and log lines.
//
// An IngestClient is cheap to copy into tasks; copies share one connection
// pool. Waits go through the client's Clock, so tests can check them without
// spending them. A copy made with with_cancel() ends its requests and waits
// as soon as the token fires.

#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/clock.hpp"
#include "net/http_client.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr std::string_view kCloudLog = "velmora::cloud";
// The largest reply of the ingest service held in memory: its replies are
// small JSON objects, a resumed run's state the largest of them.
inline constexpr std::uint64_t kIngestReplyBytes = std::uint64_t(16) << 20;

// Cloudflare Access service-token values; each absent when its variable is
// unset, empty or not valid UTF-8. Used exactly as read; the secret is
// remembered (remember_secret) as it is read.
struct CfAccessHeaders {
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;

    static CfAccessHeaders from_env();
};

struct IngestClient {
    // Without trailing slashes.
    std::string base_url;
    std::string api_key;
    CfAccessHeaders cf_access;
    HttpClient http;
    // Retry waits and timings; the real clock unless a test injects one.
    std::shared_ptr<Clock> clock;
    // When set, requests and waits of this copy end once it fires.
    std::optional<CancelToken> cancel;

    // A copy whose requests and waits end when `token` fires.
    IngestClient with_cancel(CancelToken token) const;
    const CancelToken* cancel_token() const { return cancel ? &*cancel : nullptr; }
    std::string url(std::string_view path) const { return base_url + std::string(path); }
};

// Total time-out 10 s, connect time-out 5 s, the default pool. Used by the
// reporter and sync.
IngestClient new_ingest_client(std::string_view base_url, std::string api_key);

// Total time-out `timeout_secs`, connect time-out 5 s, at most
// `idle_connections` idle connections kept. Used by the imports.
IngestClient new_ingest_client_with_timeout(std::string_view base_url, std::string api_key,
                                            std::uint64_t timeout_secs, unsigned idle_connections);

// The base URL with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view url);

// POST `body` to `url`, retrying transport failures, 429 and 5xx; the 2xx
// response for the caller to read. Label in messages: the URL.
boost::asio::awaitable<Result<HttpResponse>> post_json_with_retry(IngestClient client, std::string url,
                                                                  Json body);

// The same with a body already written as compact JSON text.
boost::asio::awaitable<Result<HttpResponse>> post_json_text_with_retry(IngestClient client, std::string url,
                                                                       std::string body_text);

// The same policy under the name the import paths know it by.
boost::asio::awaitable<Result<HttpResponse>> post_json_with_retry_for_sync(IngestClient client,
                                                                           std::string url, Json body);

// POST to base_url + path, same retries; logs "{path}: ok ({ms}ms, attempt {n})".
boost::asio::awaitable<Status> post_json_with_retry_timed(IngestClient client, std::string path, Json body);
boost::asio::awaitable<Status> post_json_text_with_retry_timed(IngestClient client, std::string path,
                                                              std::string body_text);
// The same with a body of `size` bytes that a file the caller holds open
// (`fd`, kept open until this returns) gives: every attempt reads it from
// its start through a copy of the descriptor.
boost::asio::awaitable<Status> post_json_file_with_retry_timed(IngestClient client, std::string path, int fd,
                                                               std::uint64_t size);

// PUT bytes to a presigned URL (no credentials sent), with retries.
boost::asio::awaitable<Status> put_presigned_with_retry(IngestClient client, std::string put_url,
                                                        std::string content_type, std::string bytes);

// PUT a file the caller holds open (`fd`, kept open until this returns) to
// a presigned URL, streamed in 4096-byte chunks with a known length: every
// attempt reads it from its start through a copy of the descriptor, never
// through a name. `shown` names it in errors.
boost::asio::awaitable<Status> put_presigned_open_file_with_retry(IngestClient client, std::string put_url,
                                                                  std::string content_type, int fd,
                                                                  std::filesystem::path shown, std::uint64_t size);

// GET under the resume policy: the 2xx reply read in place as one JSON
// value, or nullopt for 404.
boost::asio::awaitable<Result<std::optional<JsonView>>> get_json_with_retry(IngestClient client, std::string url);

// A response header as an unsigned 64-bit decimal ("+" allowed once in
// front); nullopt when absent or anything else.
std::optional<std::uint64_t> response_header_u64(const HttpHeaders& headers, std::string_view name);

// The headers every ingest request carries: CF-Access id and secret when
// present, then the Bearer key.
HttpHeaders ingest_auth_headers(const IngestClient& client);

// The text an undecodable reply is reported with.
std::string decoding_error_text(const Error& detail);

}  // namespace velmora
