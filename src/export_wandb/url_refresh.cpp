// The loop around one W&B file transfer that renews expired presigned URLs
// and recovers from a file URL that answers 404.

#include <chrono>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "net/retry.hpp"
#include "export_wandb/download.hpp"

namespace velmora {

namespace {

// Shared by the steps of one download, which change it in place. `current_url` is what the next
// transfer uses, `previous_url` the expired one it replaced, `avoided_url` an authenticated URL
// that answered 404, and `file` the latest metadata, absent while only plain URLs are known.
struct RefreshState {
    std::string current_url;
    std::optional<std::string> previous_url;
    std::optional<std::string> avoided_url;
    std::optional<WandbFile> file;
};

// A missing or non-string entry reads as empty, so logging works with whatever context the caller
// gave.
std::string context_text(const Json& context, const char* name) {
    auto it = context.find(name);
    return it != context.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The base fields of `url`, then `own`, then the call's context, then `tail`.
Json event_fields(std::string_view url, const Json& own, const Json& context, const Json& tail = Json::object()) {
    Json f = download_url_diagnostic_fields(url);
    // Later parts overwrite earlier ones under the same key, so `tail` wins over the context and
    // the context over `own`.
    for (const auto& part : {&own, &context, &tail})
        for (auto it = part->begin(); it != part->end(); ++it) f[it.key()] = it.value();
    return f;
}

// Sends one warning both to the log and to the client's diagnostics. `log_fields` are written as
// given, so callers redact URLs before passing them.
void warn_and_emit(const WandbClient& client, const std::string& message, std::initializer_list<log::Field> log_fields,
                   Json fields) {
    log::write(log::Level::Warn, kWandbLog, message, log_fields);
    emit_download_diagnostic(client, "warn", message, std::move(fields));
}

// Calls the refresh step until it names a URL other than `old_url` (then
// true) or has named the same one five times (then false).
boost::asio::awaitable<Result<bool>> refresh_until_changed(const WandbClient& client, RefreshState& st,
                                                           const RefreshStep& refresh, const Json& context,
                                                           const std::string& old_url, bool track_previous) {
    std::optional<WandbFile> refreshed_file;
    std::string candidate;
    auto attempt = [&](RetryAttempt a) -> boost::asio::awaitable<RetryStep<Result<bool>>> {
        auto r = co_await refresh();
        // A refresh that fails ends the loop at once; only a repeated URL is worth another wait
        // here.
        if (!r.ok()) co_return RetryStep<Result<bool>>::stop(std::move(r).take_error());
        if (auto* f = std::get_if<WandbFile>(&*r)) {
            // `st` stays unchanged during the attempts, so each one chooses against the same
            // avoided and current URL. The choice is stored only after the loop.
            candidate = select_download_url(*f, st.avoided_url, st.current_url);
            refreshed_file = *f;
        } else {
            candidate = std::get<std::string>(*r);
        }
        if (candidate != old_url) co_return RetryStep<Result<bool>>::stop(true);
        // Out of attempts with the same URL: this is a `false` result, not an error, and the
        // caller words the failure.
        if (a.last) co_return RetryStep<Result<bool>>::stop(false);
        const auto backoff_ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.next_wait).count();
        const std::string message = "W&B reused the same presigned URL after refresh; retrying refresh after backoff";
        Json own = {{"diagnosticType", "presigned_url_refresh_reused_stale_url"},
                    {"sameUrlRetry", a.number},
                    {"maxSameUrlRetries", max_identical_presigned_url_reuses},
                    {"backoffMs", backoff_ms}};
        warn_and_emit(client, message,
                      {log::field("url", redact_url_query(old_url)), log::field("retry_number", a.number),
                       log::field("max_identical_presigned_url_reuses", max_identical_presigned_url_reuses),
                       log::field("backoff_ms", backoff_ms)},
                      event_fields(old_url, own, context));
        co_return RetryStep<Result<bool>>::retry(false);
    };
    RetryContext ctx{client.clock.get(), nullptr, std::string(), {}};
    // One more than the limit, because the first refresh is not a retry.
    const RetryPolicy policy = wandb_retry_policy(max_identical_presigned_url_reuses + 1);
    Result<bool> changed = co_await run_with_retry(policy, std::move(ctx), std::move(attempt));
    if (!changed.ok()) co_return changed;
    // Set only when `old_url` had expired. After a 404 it stays as it was, since the final error
    // text treats `previous_url` as an expired URL.
    if (track_previous) st.previous_url = old_url;
    if (refreshed_file) st.file = std::move(refreshed_file);
    st.current_url = candidate;
    // With the file's authenticated URL in use again there is nothing left to avoid.
    if (st.file && !st.file->url.empty() && st.file->url == st.current_url) st.avoided_url.reset();
    co_return changed;
}

// Picks the next URL after a 404 but transfers nothing: on success `st.current_url` is the one to
// try. The caller must have checked that `st.file` is set. A direct URL is refreshed until it
// changes; an authenticated one gets a single refresh and then falls back to the direct URL.
boost::asio::awaitable<Result<void>> handle_download_404(const WandbClient& client, RefreshState& st,
                                                         const RefreshStep& refresh, const Json& context) {
    const std::string url_404 = st.current_url;
    // Refers into `st`, and a refresh replaces `st.file`, so read it only before refreshing.
    // `url_404` is a copy for the same reason.
    const WandbFile& file = *st.file;
    const std::string entity = context_text(context, "entity"), project = context_text(context, "project"),
                      run_name = context_text(context, "runName"), file_name = context_text(context, "fileName");
    const std::string shown_404 = redact_url_query(url_404);
    auto not_found = [&] { return Error::msg(DownloadError::http_status(url_404, 404).display()); };

    if (!file.directUrl.empty() && file.directUrl == url_404) {
        warn_and_emit(client, "W&B directUrl returned 404; refreshing file metadata",
                      {log::field("entity", entity), log::field("project", project), log::field("run_name", run_name),
                       log::field("file", file_name), log::field("url", shown_404)},
                      event_fields(url_404, {{"diagnosticType", "direct_url_404"}}, context));
        auto changed = co_await refresh_until_changed(client, st, refresh, context, url_404, false);
        if (!changed.ok()) co_return std::move(changed).take_error();
        if (!*changed) co_return Error::msg(refreshed_url_failure_error(st.current_url, url_404));
        co_return ok_status();
    }
    // The failed URL is neither of the file's own, so a refresh has nothing to replace and the 404
    // stands.
    if (file.url.empty() || file.url != url_404) co_return not_found();

    // Remembered beyond this call: if the direct URL chosen below expires later,
    // `select_download_url` will not go back to this address even when the refreshed metadata
    // still lists it.
    st.avoided_url = url_404;
    warn_and_emit(client, "W&B authenticated file URL returned 404; refreshing file metadata",
                  {log::field("entity", entity), log::field("project", project), log::field("run_name", run_name),
                   log::field("file", file_name), log::field("url", shown_404)},
                  event_fields(url_404, {{"diagnosticType", "authenticated_url_404"}}, context));
    // Called once and without backoff, because an unchanged authenticated URL still leaves the
    // direct URL to try.
    auto r = co_await refresh();
    if (!r.ok()) co_return std::move(r).take_error();
    std::string u, d;
    if (auto* f = std::get_if<WandbFile>(&*r)) {
        st.file = *f;
        u = f->url;
        d = f->directUrl;
    } else {
        // A refresh step that returns a bare URL has no metadata, so its result counts as a direct
        // URL and `u` stays empty.
        d = std::get<std::string>(*r);
    }
    if (!u.empty() && u != url_404) {
        warn_and_emit(client, "W&B refreshed the authenticated file URL after a 404; retrying the authenticated URL",
                      {log::field("entity", entity), log::field("project", project), log::field("run_name", run_name),
                       log::field("file", file_name), log::field("previous_url", shown_404),
                       log::field("refreshed_url", redact_url_query(u))},
                      event_fields(url_404, {{"diagnosticType", "authenticated_url_refreshed"}}, context,
                                   {{"refreshedAuthenticatedUrl", redact_url_query(u)},
                                    {"refreshedAuthenticatedUrlChanged", true}}));
        st.current_url = u;
        st.avoided_url.reset();
        co_return ok_status();
    }
    if (!d.empty() && d != url_404) {
        Json tail = Json::object();
        tail["refreshedAuthenticatedUrl"] = u.empty() ? Json(nullptr) : Json(redact_url_query(u));
        tail["fallbackUrl"] = redact_url_query(d);
        tail["fallbackStorageProvider"] = storage_provider_of_url(d);
        warn_and_emit(client, "W&B authenticated file URL still returned 404 after refresh; falling back to directUrl",
                      {log::field("entity", entity), log::field("project", project), log::field("run_name", run_name),
                       log::field("file", file_name), log::field("authenticated_url", shown_404),
                       log::field("direct_url", redact_url_query(d))},
                      event_fields(url_404, {{"diagnosticType", "direct_url_fallback"}}, context, tail));
        st.current_url = d;
        co_return ok_status();
    }
    // The refresh brought no URL other than the one that failed, so the original 404 is reported.
    co_return not_found();
}

}  // namespace

// Prefers the authenticated `url`, then `directUrl`, then the URL already in use. With `url` A and
// `directUrl` D, the result is A, or D once A is the avoided one. If A is avoided and D is empty,
// `current_url` comes back, which the refresh loop may see as no change.
std::string select_download_url(const WandbFile& file, const std::optional<std::string>& avoided_url,
                                const std::string& current_url) {
    if (!file.url.empty() && (!avoided_url || avoided_url->empty() || *avoided_url != file.url)) return file.url;
    if (!file.directUrl.empty()) return file.directUrl;
    return current_url;
}

// Three wordings: no earlier URL known, the same URL handed out again, or a new one that failed as
// well.
std::string refreshed_url_failure_error(std::string_view url, const std::optional<std::string>& earlier_url) {
    const std::string shown = redact_url_query(url);
    if (!earlier_url) return "Download failed after refreshing presigned URL: " + shown;
    if (*earlier_url == url)
        return "Download failed after refreshing presigned URL; W&B reused the same stale URL: " + shown;
    return "Download failed after refreshing presigned URL; W&B returned a different URL that was also expired: " +
           shown;
}

// The 404 handler looks these keys up by name, and they go into the diagnostics unchanged, so
// renaming one here means renaming it there.
Json file_download_context(std::string_view entity, std::string_view project, std::string_view run_name,
                           std::string_view file_name) {
    Json c = Json::object();
    c["entity"] = entity;
    c["project"] = project;
    c["runName"] = run_name;
    c["fileName"] = file_name;
    return c;
}

std::string initial_download_url(const WandbFile& file) { return file.url.empty() ? file.directUrl : file.url; }

// Runs up to three rounds of transfer and repair. An expired URL is refreshed for the next round;
// a 404 is repaired and retried within the same round. Arguments are taken by value so that they
// live in the coroutine's frame across its suspensions, where the helpers refer to them.
template <class T>
boost::asio::awaitable<Result<T>> download_with_url_refresh(WandbClient client, std::string url,
                                                            TransferStep<T> transfer, RefreshStep refresh,
                                                            std::optional<WandbFile> file, Json context) {
    RefreshState st{std::move(url), std::nullopt, std::nullopt, std::move(file)};
    for (int attempt = 0; attempt < 3; ++attempt) {
        DownloadResult<T> res = co_await transfer(st.current_url);
        bool recovered = false;
        // Without metadata there is no second URL to fall back on, so such a 404 goes on to the
        // plain error below.
        if (!res.ok() && res.error().is_404() && st.file) {
            auto rec = co_await handle_download_404(client, st, refresh, context);
            if (!rec.ok()) co_return std::move(rec).take_error();
            // The new result passes through the same checks as the first, so a replacement URL
            // that has expired is refreshed too.
            res = co_await transfer(st.current_url);
            recovered = true;
        }
        if (res.ok()) co_return std::move(res.value());
        const DownloadError& err = res.error();
        if (err.kind == DownloadError::Kind::PresignedUrlExpired) {
            // No round is left to use a fresh URL. Three expiries in a row thus cause two
            // refreshes and then the error after the loop.
            if (attempt == 2) break;
            const std::string old_url = st.current_url;
            auto changed = co_await refresh_until_changed(client, st, refresh, context, old_url, true);
            if (!changed.ok()) co_return std::move(changed).take_error();
            // Here the current and previous URL are equal, which selects the wording about the
            // same stale URL.
            if (!*changed) co_return Error::msg(refreshed_url_failure_error(st.current_url, st.previous_url));
            continue;
        }
        // A 404 on the replacement URL too uses up the round, and the next one starts from that
        // replacement.
        if (err.is_404() && recovered) continue;
        co_return Error::msg(err.display());
    }
    co_return Error::msg(refreshed_url_failure_error(st.current_url, st.previous_url));
}

// The template's body is visible only in this file, so each result type used elsewhere must be
// instantiated here or linking fails.
template boost::asio::awaitable<Result<std::uint64_t>> download_with_url_refresh<std::uint64_t>(
    WandbClient, std::string, TransferStep<std::uint64_t>, RefreshStep, std::optional<WandbFile>, Json);
template boost::asio::awaitable<Result<std::string>> download_with_url_refresh<std::string>(
    WandbClient, std::string, TransferStep<std::string>, RefreshStep, std::optional<WandbFile>, Json);

}  // namespace velmora
