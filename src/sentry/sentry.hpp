#pragma once
// Error reporting of the import job: a small Sentry client of our own that
// sends error events as envelopes over the program's HTTP client. Sends run
// on a private thread with its own event loop, so reporting never waits on
// the job's runtime and works from any thread (the fatal-error hook too).
//
// One client at most is bound per process (by init_error_reporting); the
// log forwarding layer and the scope tags act on the bound client and do
// nothing without one. A DSN that does not parse, or that names a plain
// http host off this machine (its key would cross the network in the
// clear), leaves a client that sends nothing.

#include <utility>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_write.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"

namespace velmora::sentry {

inline constexpr std::string_view kRelease = "1.0.0";
// Releasing the guard waits this long at most for queued events.
inline constexpr std::chrono::milliseconds kShutdownTimeout{2000};
// Breadcrumbs kept for the next event; older ones fall off.
inline constexpr std::size_t kMaxBreadcrumbs = 100;
// Events waiting to be sent; later ones are dropped until the queue drains.
inline constexpr std::size_t kMaxQueuedEvents = 100;

struct SentryDsn {
    std::string public_key;
    std::string project_id;
    // scheme://host[:port] followed by any path before the project id,
    // without a trailing slash.
    std::string base;

    std::string envelope_url() const { return base + "/api/" + project_id + "/envelope/"; }
    // The X-Sentry-Auth header value.
    std::string auth_header() const;
};

// The DSN scheme://key@host[:port]/[path/]project, or nullopt when it does
// not parse or may not carry its key there (https, or http to a loopback
// host only).
std::optional<SentryDsn> parse_sentry_dsn(std::string_view text);

// ENVIRONMENT's value when set and valid UTF-8 (empty included), else
// "unknown". `value` is nullopt when the variable is unset.
std::string environment_or_unknown(const std::optional<std::string>& value);

struct SentryOptions {
    std::optional<SentryDsn> dsn;
    std::string release = std::string(kRelease);
    std::string environment = "unknown";
    std::chrono::milliseconds shutdown_timeout = kShutdownTimeout;
};

// One envelope holding one event item: the envelope header, the item
// header with the payload's byte length, the payload, each on its line.
std::string build_event_envelope(const Json& event);

// A fresh event id: 32 lower-case hex digits.
std::string new_event_id();

class SentryClient {
public:
    explicit SentryClient(SentryOptions options);
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    const SentryOptions& options() const { return options_; }

    void set_tag(std::string key, std::string value);
    // Kept for the events that follow.
    void add_breadcrumb(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time);
    // Queues an error event whose exception is the message; its fields go
    // under "extra". Nothing without a DSN.
    void capture_error(std::string_view target, std::string_view message, std::span<const log::Field> fields,
                       std::chrono::system_clock::time_point time);

    // The event as it would be sent (tags and breadcrumbs of this moment).
    Json build_event(std::string_view target, std::string_view message, std::span<const log::Field> fields,
                     std::chrono::system_clock::time_point time) const;

    // Waits until nothing is queued or in flight; false when `timeout`
    // passed first.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes within the shutdown time-out, then stops sending: requests
    // still in flight are cancelled. Idempotent.
    void close();

private:
    struct Transport;

    SentryOptions options_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> tags_;
    std::deque<Json> breadcrumbs_;
    std::unique_ptr<Transport> transport_;
};

// Keeps the bound client alive; releasing it closes the client (at most
// the shutdown time-out) and unbinds it.
class SentryGuard {
public:
    explicit SentryGuard(std::shared_ptr<SentryClient> client) : client_(std::move(client)) {}
    SentryGuard(SentryGuard&&) noexcept = default;
    SentryGuard& operator=(SentryGuard&&) noexcept = delete;
    SentryGuard(const SentryGuard&) = delete;
    ~SentryGuard() { release(); }

    void release();
    const std::shared_ptr<SentryClient>& client() const { return client_; }

private:
    std::shared_ptr<SentryClient> client_;
};

// Binds `client` as the process's client (nullptr unbinds).
void bind_client(std::shared_ptr<SentryClient> client);
std::shared_ptr<SentryClient> bound_client();

// SENTRY_DSN unset, not UTF-8 or empty: no client. Otherwise a client
// (sending nothing when the DSN is bad), bound, with the release and the
// environment; a fatal failure is reported through it before the process
// ends.
std::optional<SentryGuard> init_error_reporting();

// Tags the bound client's scope; no effect without one.
void tag_scope(std::string key, std::string value);

// The log layer of the import job: ERROR events become error events, WARN
// and INFO breadcrumbs, the rest is ignored; nothing without a bound client.
std::shared_ptr<log::LogLayer> forwarding_layer();

}  // namespace velmora::sentry
