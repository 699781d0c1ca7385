/*
 * Turns each call on the control plane into an authenticated JSON POST, retries it where that may
 * help, and reduces the answer to a value or an Error. The operations layer on each other: the
 * named ones build a payload and go through call_unread_import_job_action, which adds reply
 * decoding to post_import_job_action, which adds the URL and job id to
 * post_control_plane_with_retry. Clients are passed by value, so each call owns the credentials,
 * cancel token and clock it needs while suspended. Failures come back as results, with the label
 * or action in the text.
 */
#include "import_job/client.hpp"

#include <chrono>

#include "logging/log.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"
#include "net/url_policy.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Four attempts, waits of 250 ms, 500 ms and 1 s; each failure that another
// attempt follows logged with its error.
constexpr RetryPolicy kRetriedPolicy{4, 250ms, 2s, "", "{error}; retrying ({retry}/{retries})", "", kImportJobLog};
// With one attempt allowed, the first failure is final, so the wait values here are not used and
// no retry message is logged.
constexpr RetryPolicy kSinglePolicy{1, 250ms, 2s, "", "", "", kImportJobLog};

// Decides which refusals are worth repeating: 503 and 429 are, while 400, 401 and 404 are not,
// since the same request would get the same answer. Redirects such as 302 also count as final
// failures.
bool retried_status(int s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

// Builds a new request from const inputs on each call, because sending uses one up and a later
// attempt needs the same URL and body again.
HttpRequest control_plane_post(const ControlPlaneClient& client, std::string url, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    // The two access headers are independent of each other: either one is left out when its value
    // is absent, and the Bearer key goes out regardless.
    if (client.cf_access.client_id) r.headers.push_back({"CF-Access-Client-Id", *client.cf_access.client_id});
    if (client.cf_access.client_secret)
        r.headers.push_back({"CF-Access-Client-Secret", *client.cf_access.client_secret});
    r.headers.push_back({"Authorization", fmt::format("Bearer {}", client.api_key)});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = json_compact(body);
    return r;
}

}  // namespace

// Works on a copy, so the client it is called on keeps its own token, or none, and other tasks
// holding copies are unaffected.
ControlPlaneClient ControlPlaneClient::with_cancel(CancelToken token) const {
    ControlPlaneClient c = *this;
    c.cancel = std::move(token);
    return c;
}

// The URL is checked before anything is built, so a refused host gives an Error and no client that
// holds the key.
Result<ControlPlaneClient> build_control_plane_client(std::string_view base_url, std::string job_id,
                                                      std::string api_key) {
    // Every action carries the executor key.
    if (auto st = check_setting_url("--host", base_url, "the executor key"); !st.ok()) return std::move(st).take_error();
    ControlPlaneClient c;
    // Setting up the HTTP client can throw. The exception is turned into an Error here, so callers
    // have one failure path to handle.
    try {
        HttpClientOptions options = HttpClientOptions::with(60s);
        // Caps how much of a reply is held in memory; kControlPlaneReplyBytes is 16 MiB.
        options.max_body_bytes = kControlPlaneReplyBytes;
        c.http = HttpClient(options);
    } catch (const std::exception& e) {
        return Error::msg(fmt::format("Failed to build control-plane client: {}", e.what()));
    }
    c.base_url = strip_trailing_slashes(base_url);
    c.job_id = std::move(job_id);
    c.api_key = std::move(api_key);
    c.cf_access = CfAccessHeaders::from_env();
    // Reads the member, not the parameter, which has already been moved from. The key is
    // registered before the client is returned, and so before any request can carry it.
    remember_secret(c.api_key);
    c.clock = shared_real_clock();
    return c;
}

// The parameters live in this coroutine's frame, and the attempt lambda refers to them there. That
// holds because the frame stays suspended in the co_await until the last attempt has ended.
awaitable<Result<HttpResponse>> post_control_plane_with_retry(ControlPlaneClient client, std::string url,
                                                              std::string label, Json body, bool retry) {
    using R = Result<HttpResponse>;
    auto attempt = [&](RetryAttempt) -> awaitable<RetryStep<R>> {
        HttpResult r = co_await client.http.send(control_plane_post(client, url, body), client.cancel_token());
        // There was no HTTP answer at all. Whether to go on is left to the transport error itself,
        // through may_pass().
        if (!r.ok()) {
            Error e = Error::msg(fmt::format("Control-plane POST {} failed: {}", label, r.error().display()));
            co_return RetryStep<R>::retry_if(r.error().may_pass(), std::move(e));
        }
        HttpResponse& resp = r.value();
        // A 2xx ends the loop and hands the whole response over; reading its body is left to the
        // caller.
        if (resp.status >= 200 && resp.status <= 299) co_return RetryStep<R>::stop(std::move(resp));
        Error e = Error::msg(
            fmt::format("Control-plane POST {} failed ({}): {}", label, status_text(resp.status),
                        resp.quoted_text()));
        // The reply text is already in the error, so the last refusal tells the caller what the
        // server said. For example, a 404 stops after one request, while a 503 on every attempt
        // uses up all four.
        co_return RetryStep<R>::retry_if(retried_status(resp.status), std::move(e));
    };
    // The raw clock and token pointers point into `client`, which outlives the retry loop. The
    // label is copied because the lambda still needs it for error texts.
    RetryContext ctx{client.clock.get(), client.cancel_token(), label, {}};
    const RetryPolicy& policy = retry ? kRetriedPolicy : kSinglePolicy;
    R done = co_await run_with_retry(policy, std::move(ctx), std::move(attempt));
    co_return done;
}

awaitable<Status> post_control_plane_path(ControlPlaneClient client, std::string path, Json body) {
    // Built first, because the client is moved away in the call below. The path doubles as the
    // label in log lines and errors.
    std::string url = client.base_url + path;
    auto r = co_await post_control_plane_with_retry(std::move(client), std::move(url), path, std::move(body), true);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

awaitable<Result<std::string>> post_import_job_action(ControlPlaneClient client, std::string action, Json payload,
                                                      bool retry) {
    // Must come before the client is moved. The action is the last segment of the URL and also the
    // label of the request.
    std::string url = fmt::format("{}/api/internal/wandb/import-job/{}", client.base_url, action);
    if (!payload.is_object())
        co_return Error::msg(fmt::format("Control-plane request for {} must be a JSON object", action));
    // An existing "job_id" keeps its place; otherwise it goes last.
    payload["job_id"] = client.job_id;
    auto r = co_await post_control_plane_with_retry(std::move(client), std::move(url), action, std::move(payload),
                                                    retry);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return std::move(r->body);
}

// Decoding into ReplyDocument only checks the reply; the value is then dropped and just success or
// the error is passed on.
awaitable<Status> call_unread_import_job_action(ControlPlaneClient client, std::string action, Json payload,
                                               bool retry) {
    auto r = co_await call_import_job_action<ReplyDocument>(std::move(client), std::move(action),
                                                            std::move(payload), retry, &decode_any_reply);
    if (!r.ok()) co_return std::move(r).take_error();
    co_return ok_status();
}

// A plain function, not a coroutine: it moves its arguments into the awaitable it returns, and
// nothing is sent until that is awaited. The wrappers below work the same way.
awaitable<Status> report_import_job_end(ControlPlaneClient client, std::string action, Json payload) {
    return call_unread_import_job_action(std::move(client), std::move(action), std::move(payload), true);
}

awaitable<Status> report_import_job_failure(ControlPlaneClient client, std::string error) {
    Json payload = Json::object();
    payload["error"] = std::move(error);
    return report_import_job_end(std::move(client), "fail", std::move(payload));
}

awaitable<Status> post_import_job_event(ControlPlaneClient client, std::string level, std::string scope,
                                        std::optional<std::string> source_project,
                                        std::optional<std::string> run_name, std::string message,
                                        std::optional<Json> data) {
    ImportJobEvent event{std::move(level), std::move(scope), std::move(source_project),
                         std::move(run_name), std::move(message), std::move(data)};
    Json payload = Json::object();
    // The action takes a list, so the single event is wrapped as {"events": [event]}.
    payload["events"] = Json::array({import_job_event_json(event)});
    // Retry is off, so an event whose reply was lost is not sent a second time, and a failing
    // control plane holds the caller for one request at most.
    return call_unread_import_job_action(std::move(client), "events", std::move(payload), false);
}

awaitable<Status> update_import_run(ControlPlaneClient client, Json body) {
    return call_unread_import_job_action(std::move(client), "update-run", std::move(body), true);
}

// The body is complete before this returns, so the awaitable holds no reference to `run` or to the
// local strings.
awaitable<Status> post_import_run_progress(ControlPlaneClient client, const DiscoveredRun& run,
                                           std::string external_id, std::string state,
                                           ImportRunProgress progress) {
    return update_import_run(std::move(client), build_run_progress_body(run, external_id, state, progress));
}

// Goes through the same "update-run" action as progress does; only the body builder differs.
awaitable<Status> persist_import_run_terminal_state(ControlPlaneClient client, const DiscoveredRun& run,
                                                    std::string external_id, std::string state,
                                                    std::optional<std::string> error,
                                                    bool preserve_imported_run_on_cancel,
                                                    std::optional<ImportRunProgress> progress) {
    return update_import_run(std::move(client), build_run_terminal_body(run, external_id, state, error,
                                                                        preserve_imported_run_on_cancel, progress));
}

namespace {

// Takes everything by value because an asio coroutine does not start until it is awaited, by which
// time a referenced run might be gone. The state and run name serve only the warning.
awaitable<bool> checkpoint_body(ControlPlaneClient client, Json body, std::string state, std::string run_name) {
    Status s = co_await update_import_run(std::move(client), std::move(body));
    // True means that the control plane answered 2xx with a readable JSON reply, not merely that
    // the request went out.
    if (s.ok()) co_return true;
    log::warn(kImportJobLog, "failed to checkpoint {} progress for run {}: {}", state, run_name, s.error().display());
    co_return false;
}

}  // namespace

// Not a coroutine, so that `run` is read now: the body is built and the name copied before the
// awaitable is returned.
awaitable<bool> checkpoint_run_progress(ControlPlaneClient client, const DiscoveredRun& run, std::string external_id,
                                        std::string state, ImportRunProgress progress) {
    Json body = build_run_progress_body(run, external_id, state, progress);
    return checkpoint_body(std::move(client), std::move(body), std::move(state), run.run.name);
}

}  // namespace velmora
