/*
 * Collects log events as JSON records in memory and posts them in batches to an Axiom dataset. A
 * null handle means shipping is off, and the functions taking one then do nothing. Events enter
 * through push_axiom_event, wait in a bounded buffer behind a mutex, and leave when a flush takes
 * the whole buffer. Background flushes hold a permit where one is free, and final_axiom_flush
 * waits for those permits before sending what remains, so it belongs after the last event.
 */
#include "import_job/axiom.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "secrets/secret_redaction.hpp"
#include "net/url_policy.hpp"
#include "basics/visible_text.hpp"
#include "config/environment.hpp"
#include "cloud/ingest_client.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kAxiomLog = "velmora::import_job::axiom";

// A variable set to an empty string counts as unset.
std::optional<std::string> non_empty_env(const char* name) {
    auto v = env_var(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Keeps the name within one path segment: "a/b" becomes "a%2Fb". If curl returns null, the name is
// used unescaped.
std::string escape_path_segment(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    if (e == nullptr) return s;
    std::string out = e;
    // The string was allocated by curl, so it has to be freed by curl, after the copy.
    curl_free(e);
    return out;
}

Json base_record(const AxiomSettings& s, std::string_view level, std::string_view message) {
    Json r = Json::object();
    // Stamped when the event is built, so time spent in the buffer does not shift it.
    r["_time"] = axiom_time(std::chrono::system_clock::now());
    r["level"] = std::string(level);
    r["message"] = std::string(message);
    r["environment"] = s.environment;
    r["source"] = "modal-executor";
    r["jobId"] = s.job_id;
    return r;
}

}  // namespace

AxiomLogSink::AxiomLogSink(AxiomSettings settings)
    : settings_(std::move(settings)), http_(HttpClientOptions::with(30s)) {}

void AxiomLogSink::append(Json record) {
    std::lock_guard lock(mu_);
    // When full, the new event is discarded and counted, and the older ones stay. The next flush
    // reports the count.
    if (buffer_.size() >= settings_.buffer_limit) {
        ++dropped_;
        return;
    }
    buffer_.push_back(std::move(record));
}

// Records and drop count leave under one lock, so each event or drop lands in exactly one flush.
std::pair<std::vector<Json>, std::uint64_t> AxiomLogSink::take() {
    std::lock_guard lock(mu_);
    std::pair<std::vector<Json>, std::uint64_t> out{std::move(buffer_), dropped_};
    // A moved-from vector has no specified content, so it is cleared before reuse.
    buffer_.clear();
    dropped_ = 0;
    return out;
}

// Returns null, which turns shipping off, without a token or dataset, or when the URL is refused.
AxiomHandle axiom_sink_from_env(std::string job_id) {
    auto token = non_empty_env("AXIOM_TOKEN");
    if (!token) return nullptr;
    // Held by the process whether or not events are shipped.
    remember_secret(*token);
    auto dataset = non_empty_env("AXIOM_DATASET");
    if (!dataset) return nullptr;
    AxiomSettings s;
    s.token = std::move(*token);
    s.dataset = std::move(*dataset);
    s.environment = env_var("ENVIRONMENT").value_or("unknown");
    s.job_id = std::move(job_id);
    if (auto url = non_empty_env("VELMORA_AXIOM_URL")) {
        // The token is sent to this URL, so it is checked first. A refused URL disables shipping
        // instead of falling back to the base_url already in the settings.
        Status ok = check_credential_url(*url);
        if (!ok.ok()) {
            log::warn(kAxiomLog, "VELMORA_AXIOM_URL not used ({}); Axiom events will not be shipped",
                      ok.error().display());
            return nullptr;
        }
        // The request path starts with its own slash, so trailing ones would double it.
        s.base_url = strip_trailing_slashes(*url);
    }
    return std::make_shared<AxiomLogSink>(std::move(s));
}

std::string axiom_time(std::chrono::system_clock::time_point t) {
    // Floor rounds down even before 1970, so the millisecond part stays within 0 to 999. A time
    // 1.234 s after the epoch gives 1970-01-01T00:00:01.234Z.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // Converts to UTC, as the Z in the output states, into a local buffer instead of gmtime's
    // shared one.
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

namespace {

// Walks arrays and objects to any depth, rewriting string values in place; object keys are left as
// they are.
void make_strings_visible(Json& value) {
    if (value.is_string()) {
        value = visible_text(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) make_strings_visible(item);
    }
}

}  // namespace

void push_axiom_event(const AxiomHandle& sink, std::string_view level, std::string_view message,
                      std::optional<Json> details) {
    if (!sink) return;
    // Names and error texts in these records come from W&B and the control
    // plane; whoever reads the stream sees their control characters, never
    // their effect. A service's text had the credentials it may quote back
    // taken out where it came in; a name is the user's and stays as it is.
    Json record = base_record(sink->settings(), level, visible_text(message));
    if (details) {
        make_strings_visible(*details);
        if (details->is_object()) {
            // Fields are merged at the top level, so one named like a base field, such as "level",
            // replaces it.
            for (auto& [k, v] : details->items()) record[k] = v;
        } else {
            record["detail"] = std::move(*details);
        }
    }
    sink->append(std::move(record));
}

// Takes the handle by value, so the sink and the settings referenced below live across the
// suspension.
boost::asio::awaitable<void> flush_axiom_events(AxiomHandle sink) {
    if (!sink) co_return;
    auto taken = sink->take();
    std::vector<Json>& records = taken.first;
    // Added straight to the taken records, so the notice gets through even when the buffer has
    // filled again.
    if (taken.second > 0)
        records.push_back(base_record(sink->settings(), "warn",
                                      fmt::format("Dropped {} Axiom events (buffer full)", taken.second)));
    if (records.empty()) co_return;
    const AxiomSettings& s = sink->settings();
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/v1/datasets/{}/ingest", s.base_url, escape_path_segment(s.dataset));
    req.headers.push_back({"Authorization", fmt::format("Bearer {}", s.token)});
    req.headers.push_back({"Content-Type", "application/json"});
    Json array = Json::array();
    // The records have already left the buffer and are moved into the body. A failed send is
    // logged and they are not put back.
    for (auto& r : records) array.push_back(std::move(r));
    req.body = json_compact(array);
    HttpResult r = co_await sink->http().send(std::move(req));
    if (!r.ok()) {
        log::warn(kAxiomLog, "Axiom flush failed: {}", r.error().display());
    } else if (r.value().status < 200 || r.value().status > 299) {
        log::warn(kAxiomLog, "Axiom flush returned status {}", status_text(r.value().status));
    }
}

namespace {

// The permit goes back once the flush is over, whatever its outcome.
boost::asio::awaitable<void> tracked_flush(AxiomHandle sink, std::optional<SemaphorePermit> permit) {
    co_await flush_axiom_events(std::move(sink));
    permit.reset();
}

}  // namespace

void start_axiom_flush(const AxiomHandle& sink, const boost::asio::any_io_executor& ex) {
    if (!sink) return;
    const auto& tracker = sink->background_flushes();
    // Only the final flush waits on the tracker, after every run has ended;
    // a flush started past that point still goes out, untracked.
    std::optional<SemaphorePermit> permit;
    // try_acquire does not wait, so the caller is never held up; without a permit the flush starts
    // all the same.
    if (tracker->try_acquire(1)) permit.emplace(tracker, 1);
    boost::asio::co_spawn(ex, tracked_flush(sink, std::move(permit)), boost::asio::detached);
}

boost::asio::awaitable<void> final_axiom_flush(AxiomHandle sink) {
    if (!sink) co_return;
    const auto& tracker = sink->background_flushes();
    // Every earlier flush has ended once all their permits can be had. They
    // go first, so that the job's own last events arrive last.
    const bool all_ended = co_await tracker->acquire(AxiomLogSink::kBackgroundFlushLimit);
    // Holding all the permits was only a way to wait, so they go back at once. The last flush runs
    // even if the acquire failed.
    if (all_ended) tracker->release(AxiomLogSink::kBackgroundFlushLimit);
    co_await flush_axiom_events(sink);
}

void forward_download_diagnostic_to_axiom(const AxiomHandle& sink, const DownloadDiagnostic& d) {
    if (!sink) return;
    // Levels other than "warn" and "error" are sent as "info", so "debug" becomes "info".
    std::string_view level = (d.level == "warn" || d.level == "error") ? std::string_view(d.level) : "info";
    push_axiom_event(sink, level, d.message, d.fields);
}

// The returned function holds its own handle, which keeps the sink alive as long as the function
// exists. With a null sink it does nothing.
DownloadDiagnosticsSink axiom_download_diagnostics(AxiomHandle sink) {
    return std::make_shared<const std::function<void(const DownloadDiagnostic&)>>(
        [sink = std::move(sink)](const DownloadDiagnostic& d) { forward_download_diagnostic_to_axiom(sink, d); });
}

}  // namespace velmora
