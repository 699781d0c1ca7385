/*
 * Reports logged errors to Sentry, with tags and recent lower-level log records attached.
 * init_error_reporting reads the DSN from the environment, puts a client in a process-wide slot
 * and sets a fatal hook; that hook, tag_scope and the forwarding layer look the client up in the
 * slot on each call. An error becomes a JSON event, then an envelope, and is queued on a Transport
 * whose own thread posts it, so the logging thread does not wait for the network. Releasing the
 * guard first empties the slot if it still holds that client, then closes the client, which waits
 * a bounded time for queued envelopes.
 */
#include "sentry/sentry.hpp"

#include <utility>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async/cancel.hpp"
#include "net/http_client.hpp"
#include "logging/log_fatal.hpp"
#include "logging/log_format.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"
#include "net/url_policy.hpp"

namespace velmora::sentry {

namespace {

// Key and project id end up in a header and a path: plain tokens only.
bool is_token(std::string_view s) {
    // An empty token is refused, so a DSN without a user part or without a project id fails here.
    // 128 characters still pass, 129 do not.
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        // Explicit ASCII ranges keep the result independent of the locale and turn down bytes
        // beyond ASCII.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Cut to whole milliseconds first, then divided as a double to keep the fraction: 1500 ms gives
// 1.5.
double unix_seconds(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return static_cast<double>(ms) / 1000.0;
}

std::string_view breadcrumb_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return "error";
        case log::Level::Warn: return "warning";
        case log::Level::Info: return "info";
        default: return "debug";
    }
}

// A function-local static is built on first use, so the mutex exists however early in start-up a
// caller needs it.
std::mutex& bound_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<SentryClient>& bound_slot() {
    static std::shared_ptr<SentryClient> client;
    return client;
}

}  // namespace

std::string SentryDsn::auth_header() const {
    return fmt::format("Sentry sentry_version=7, sentry_client=velmora/{}, sentry_key={}", kRelease, public_key);
}

// Splits the DSN's path at its last slash: "/sub/42/" loses the trailing slash, then gives project
// id "42" and leaves "/sub" in the base. A path of slashes alone ends up empty and yields nullopt.
std::optional<SentryDsn> parse_sentry_dsn(std::string_view text) {
    auto parts = parse_url(text);
    if (!parts || parts->host.empty() || !is_token(parts->user)) return std::nullopt;
    std::string path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    SentryDsn dsn;
    dsn.public_key = parts->user;
    dsn.project_id = path.substr(slash + 1);
    if (!is_token(dsn.project_id)) return std::nullopt;
    dsn.base = parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port) +
               path.substr(0, slash);
    // The base is where the key will be sent, so a URL the credential policy refuses makes the
    // whole DSN unusable.
    if (!check_credential_url(dsn.base).ok()) return std::nullopt;
    return dsn;
}

// Unset or invalid UTF-8 becomes "unknown"; a value that is set but empty is kept as it is.
std::string environment_or_unknown(const std::optional<std::string>& value) {
    if (!value || !is_valid_utf8(*value)) return "unknown";
    return *value;
}

std::string new_event_id() {
    static std::mutex m;
    // One engine is shared by all callers and is not thread-safe by itself, hence the lock. Two
    // 64-bit draws, each zero-padded to 16 digits, always make 32 hex digits.
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string build_event_envelope(const Json& event) {
    // Serialized before the headers because the item header states its size in bytes; the newline
    // added after the payload is not counted in that length.
    std::string payload = json_compact(event);
    Json header = Json::object();
    if (event.contains("event_id")) header["event_id"] = event["event_id"];
    header["sent_at"] = log::format_log_time(std::chrono::system_clock::now());
    header["sdk"] = Json{{"name", "velmora"}, {"version", kRelease}};
    Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    std::string out = json_compact(header);
    out += '\n';
    out += json_compact(item);
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

// The private sender: one thread running an event loop, one coroutine per
// envelope, a count of what is queued or in flight for flush().
struct SentryClient::Transport {
    SentryDsn dsn;
    boost::asio::io_context io{1};
    // Keeps io.run() from returning while nothing is queued; without it the sender thread would
    // end before the first event.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    HttpClient http{HttpClientOptions::with(std::chrono::seconds(10), std::chrono::seconds(5))};
    CancelToken stop;
    std::mutex mu;
    std::condition_variable idle;
    std::size_t pending = 0;
    bool closed = false;
    std::thread thread;

    explicit Transport(SentryDsn d) : dsn(std::move(d)) {
        // Started in the constructor body, when the other members the thread uses are already
        // built.
        thread = std::thread([this] { io.run(); });
    }

    ~Transport() {
        work.reset();
        stop.cancel();
        io.stop();
        // The join has to come before the members are destroyed, since the thread is still inside
        // io.run() until stop() takes effect.
        if (thread.joinable()) thread.join();
    }

    void send(std::string envelope) {
        {
            std::lock_guard lock(mu);
            // At the limit the new event is dropped and the queued ones stay. The check and the
            // increment share one lock, so concurrent senders cannot overshoot the limit.
            if (closed || pending >= kMaxQueuedEvents) return;
            ++pending;
        }
        // The envelope is counted as pending before it is spawned, so a flush() right after send()
        // already waits for it.
        boost::asio::co_spawn(io, deliver(std::move(envelope)), boost::asio::detached);
    }

    // Runs on the sender thread after send() has returned, so the envelope is taken by value and
    // lives in the coroutine's frame.
    boost::asio::awaitable<void> deliver(std::string envelope) {
        HttpRequest req;
        req.method = "POST";
        req.url = dsn.envelope_url();
        req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", dsn.auth_header()}};
        req.body = std::move(envelope);
        // Best effort: an unreachable or refusing Sentry loses the event.
        HttpResult result = co_await http.send(std::move(req), &stop);
        (void)result;
        // Locked only after the co_await, so the mutex is never held across a suspension. A failed
        // request is counted down like a successful one, otherwise flush() would wait for it until
        // its timeout.
        std::lock_guard lock(mu);
        --pending;
        if (pending == 0) idle.notify_all();
    }

    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        // Returns at once when nothing is pending, and false if the timeout passes first.
        return idle.wait_for(lock, timeout, [this] { return pending == 0; });
    }
};

SentryClient::SentryClient(SentryOptions options) : options_(std::move(options)) {
    // Without a DSN there is no transport: tags and breadcrumbs are still collected, errors are
    // dropped and flush() returns true immediately.
    if (options_.dsn) transport_ = std::make_unique<Transport>(*options_.dsn);
}

SentryClient::~SentryClient() { close(); }

void SentryClient::set_tag(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    tags_[std::move(key)] = std::move(value);
}

void SentryClient::add_breadcrumb(log::Level level, std::string_view target, std::string_view message,
                                  std::chrono::system_clock::time_point time) {
    // Built before the lock is taken, so that other threads wait only for the push and the
    // trimming of the oldest entries.
    Json crumb = {{"timestamp", unix_seconds(time)},
                  {"type", "default"},
                  {"level", breadcrumb_level(level)},
                  {"category", target},
                  {"message", message}};
    std::lock_guard lock(mu_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

Json SentryClient::build_event(std::string_view target, std::string_view message,
                               std::span<const log::Field> fields,
                               std::chrono::system_clock::time_point time) const {
    Json event = Json::object();
    event["event_id"] = new_event_id();
    event["timestamp"] = unix_seconds(time);
    event["platform"] = "native";
    event["level"] = "error";
    event["logger"] = target;
    event["release"] = options_.release;
    event["environment"] = options_.environment;
    event["exception"] = {{"values", Json::array({Json{{"type", target}, {"value", message}}})}};
    if (!fields.empty()) {
        Json extra = Json::object();
        // Fields that share a name collapse into one entry, the last one winning.
        for (const auto& f : fields) extra[f.name] = f.value;
        event["extra"] = std::move(extra);
    }
    // Tags and breadcrumbs are copied under one lock and not cleared, so a later event carries the
    // same breadcrumbs again until newer ones push them out.
    std::lock_guard lock(mu_);
    Json tags = Json::object();
    for (const auto& [k, v] : tags_) tags[k] = v;
    event["tags"] = std::move(tags);
    Json crumbs = Json::array();
    for (const auto& c : breadcrumbs_) crumbs.push_back(c);
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    event["sdk"] = {{"name", "velmora"}, {"version", kRelease}};
    return event;
}

void SentryClient::capture_error(std::string_view target, std::string_view message,
                                 std::span<const log::Field> fields, std::chrono::system_clock::time_point time) {
    if (!transport_) return;
    transport_->send(build_event_envelope(build_event(target, message, fields, time)));
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
    if (!transport_) return true;
    return transport_->wait_idle(timeout);
}

// Taking the transport out of the member makes a second call a no-op, which matters because the
// destructor calls close() too.
void SentryClient::close() {
    std::unique_ptr<Transport> transport;
    {
        std::lock_guard lock(mu_);
        transport = std::move(transport_);
    }
    if (!transport) return;
    {
        std::lock_guard lock(transport->mu);
        // Set before the wait, so that new sends are turned away and the pending count can only
        // fall.
        transport->closed = true;
    }
    transport->wait_idle(options_.shutdown_timeout);
    // Whatever is still in flight is given up: the destructor cancels it
    // and joins the sender thread.
}

void SentryGuard::release() {
    if (!client_) return;
    auto client = std::move(client_);
    // Unbinds only its own client; one bound later by someone else stays in place.
    if (bound_client() == client) bind_client(nullptr);
    client->close();
}

void bind_client(std::shared_ptr<SentryClient> client) {
    std::lock_guard lock(bound_mutex());
    bound_slot() = std::move(client);
}

std::shared_ptr<SentryClient> bound_client() {
    std::lock_guard lock(bound_mutex());
    // Hands out a copy of the pointer, so the client stays alive for the caller even if it is
    // unbound meanwhile.
    return bound_slot();
}

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
}

}  // namespace

// An unset, empty or non-UTF-8 SENTRY_DSN gives no guard, client or hook. Text that fails to parse
// as a DSN still gives a bound client, but one without a transport.
std::optional<SentryGuard> init_error_reporting() {
    auto dsn_text = env_text("SENTRY_DSN");
    if (!dsn_text || dsn_text->empty() || !is_valid_utf8(*dsn_text)) return std::nullopt;
    SentryOptions options;
    options.dsn = parse_sentry_dsn(*dsn_text);
    // Registers the key for redaction, so that outside text quoting it, such as an error reply,
    // has it removed.
    if (options.dsn) remember_secret(options.dsn->public_key);
    options.environment = environment_or_unknown(env_text("ENVIRONMENT"));
    auto client = std::make_shared<SentryClient>(std::move(options));
    bind_client(client);
    set_fatal_hook([](std::string_view what) {
        auto c = bound_client();
        if (!c) return;
        c->capture_error("velmora", what, {}, std::chrono::system_clock::now());
        // capture_error only queues the event, so the hook waits here to give the sender thread
        // time to post it before the process ends.
        c->flush(kShutdownTimeout);
    });
    return SentryGuard(std::move(client));
}

void tag_scope(std::string key, std::string value) {
    if (auto c = bound_client()) c->set_tag(std::move(key), std::move(value));
}

namespace {

// Turns errors into events and the other levels from Info up into breadcrumbs; lower ones are
// ignored. A breadcrumb does not carry the record's fields. The client is looked up per record, so
// the layer may be installed before one is bound, and records arriving until then are skipped.
class ForwardingLayer : public log::LogLayer {
public:
    void on_event(const log::LogEvent& event) override {
        if (event.level < log::Level::Info) return;
        auto client = bound_client();
        if (!client) return;
        if (event.level == log::Level::Error)
            client->capture_error(event.target, event.message, event.fields, event.time);
        else
            client->add_breadcrumb(event.level, event.target, event.message, event.time);
    }
};

}  // namespace

std::shared_ptr<log::LogLayer> forwarding_layer() { return std::make_shared<ForwardingLayer>(); }

}  // namespace velmora::sentry
