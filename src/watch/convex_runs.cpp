/*
 * Goes from the user's settings to run records over one Convex connection. subscribe_run_watch and
 * list_runs_once take the same path: connect_convex finds the deployment URL, checks it and
 * connects, convex_args_with_api_key builds the arguments, and first_result waits for the first
 * item of the subscription, which is then parsed into runs. The watch hands its client and
 * subscription to the caller for further results, while the listing releases both on return. The
 * URL checks must stay ahead of the subscription, because the API key goes to the deployment in
 * the query arguments.
 */
#include "watch/convex_runs.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/http_client.hpp"
#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"
#include "net/url_policy.hpp"
#include "config/cloud_settings.hpp"
#include "config/environment.hpp"
#include "watch/convex_value.hpp"
#include "async/sleep.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// A blank URL is not judged here; client_config_url turns it away after decoding.
Result<ClientConfigResponse> decode_client_config(std::string body) {
    auto reader = JsonObjectReader::parse(std::move(body));
    if (!reader) return std::move(reader).take_error();
    auto url = reader->get_string("convex_url");
    if (!url) return std::move(url).take_error();
    return ClientConfigResponse{std::move(*url)};
}

// True for empty text as well, since the search then finds nothing and gives npos.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Asks the platform where its Convex deployment is; the messages are the
// inner part of "Failed to resolve Convex URL: {}".
asio::awaitable<Result<std::string>> client_config_url() {
    auto settings = resolve_cloud_settings();
    if (!settings) co_return std::move(settings).take_error();
    std::string base = base_url_for_host(settings->host);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // With the trailing slashes removed, a base that ends in two of them still gives a single
    // slash before v1.
    std::string url = base + "/v1/client-config";
    // The messages built below name this redacted copy, while the request goes to `url` as
    // configured.
    const std::string shown = redact_url_credentials(url);

    HttpClient http(HttpClientOptions::with(std::chrono::seconds(10)));
    HttpRequest req;
    req.url = url;
    req.headers.push_back({"Authorization", "Bearer " + settings->api_key});
    HttpResult res = co_await http.send(std::move(req));
    if (!res.ok()) co_return Error::msg(res.error().display());
    const HttpResponse& r = res.value();
    // Only a status from 200 to 299 goes on to decoding; a redirect that gets this far, such as
    // 302, is reported as a failure.
    if (r.status < 200 || r.status > 299)
        co_return Error::msg(fmt::format("Failed to resolve Convex URL from {}: {}", shown, status_text(r.status)));
    auto config = decode_client_config(r.body);
    // The reader's words quote the reply only through the quote of outside
    // text.
    if (!config)
        co_return Error::msg(
            fmt::format("error decoding response body for url ({}): {}", shown, config.error().display()));
    if (is_blank(config->convex_url))
        co_return Error::msg(fmt::format("Failed to resolve Convex URL from {}: empty convex_url", shown));
    co_return std::move(config->convex_url);
}

}  // namespace

asio::awaitable<Result<std::string>> resolve_convex_url() {
    // Returns before any request is made, so the cloud settings are not consulted when the
    // variable gives a value. Whether that value is a URL is checked in connect_convex.
    if (auto env = env_var("VELMORA_CONVEX_URL")) co_return *env;
    auto url = co_await client_config_url();
    if (!url) co_return Error::msg("Failed to resolve Convex URL: " + url.error().display());
    co_return std::move(*url);
}

asio::awaitable<Result<ConvexClient>> connect_convex(ConvexClientOptions options) {
    // Makes the same test as resolve_convex_url, so it tells which source the URL came from. The
    // quoting of errors and the choice of checks below depend on it.
    bool from_platform = !env_var("VELMORA_CONVEX_URL").has_value();
    // The lookup takes no options, so connect_timeout does not apply to it.
    auto url = co_await resolve_convex_url();
    if (!url) co_return std::move(url).take_error();
    // A deployment URL the platform handed over is text from outside, and
    // so is any error that quotes it; one set in VELMORA_CONVEX_URL is the
    // user's own.
    const std::string shown =
        from_platform ? quoted_outside_text(redact_url_credentials(*url)) : redact_url_credentials(*url);
    // The cause may repeat the URL, so it is quoted on the same condition as `shown`. Both locals
    // are captured by reference; the coroutine frame keeps them alive across the await below.
    auto context = [&](Error cause) {
        if (from_platform) cause = Error::msg(quoted_outside_text(cause.display()));
        return cause.context("Failed to connect to Convex at " + shown);
    };
    // The API key travels in the query arguments: the deployment must be
    // reached over TLS unless it is this machine. A setting that is no URL
    // is named with what it needs.
    if (!from_platform)
        if (auto st = check_setting_is_url("VELMORA_CONVEX_URL", *url); !st.ok()) co_return context(std::move(st).take_error());
    // The transport checks apply to a URL that splits into an endpoint. A platform URL that fails
    // them gets a fixed message, while a user's setting gets the words of check_setting_url.
    if (convex_endpoint(*url)) {
        if (from_platform) {
            if (!check_credential_url(*url).ok())
                co_return context(Error::msg("the platform named a deployment without TLS on a remote host; "
                                             "refusing to send the API key over plain WebSocket"));
        } else if (auto st = check_setting_url("VELMORA_CONVEX_URL", *url, "the API key"); !st.ok()) {
            // The check is given the name of the setting and what is to be protected, so its error
            // goes back without the connect context.
            co_return std::move(st).take_error();
        }
    }
    auto client = co_await ConvexClient::connect(*url, options);
    if (!client) co_return context(std::move(client).take_error());
    co_return std::move(*client);
}

// Entries are set after the key, so none may be named apiKey: it would replace the key. Numbers
// become doubles on the way, so a limit of 500 is stored as 500.0.
Result<Json> convex_args_with_api_key(std::string_view api_key,
                                      const std::vector<std::pair<std::string, Json>>& entries) {
    Json args = Json::object();
    auto key = json_to_convex(Json(std::string(api_key)));
    if (!key) return key.error().context("Invalid Convex argument for apiKey");
    args["apiKey"] = std::move(*key);
    for (const auto& [name, value] : entries) {
        auto v = json_to_convex(value);
        // The context names the argument and leaves out its value.
        if (!v) return v.error().context("Invalid Convex argument for " + name);
        args[name] = std::move(*v);
    }
    return args;
}

Result<std::vector<AgentRun>> parse_convex_run_result(const ConvexResult& result, std::string_view function) {
    switch (result.kind) {
        // The deployment's message may quote the arguments, the key among them.
        case ConvexResult::Kind::Error:
            return Error::msg(fmt::format("Convex query returned an error for {}: {}", function,
                                          quoted_outside_text(result.message)));
        case ConvexResult::Kind::AppError:
            return Error::msg(fmt::format("Convex query returned an application error for {}: {}", function,
                                          quoted_outside_text(result.message)));
        case ConvexResult::Kind::Value: break;
    }
    // Only Kind::Value gets here, the one kind whose node is set. `result` holds the view, so the
    // text stays alive during the read.
    auto runs = read_agent_runs(result.value);
    if (!runs) return runs.error().context(fmt::format("Failed to parse Convex response for {}", function));
    return runs;
}

Result<std::vector<AgentRun>> runs_from_convex_result(const ConvexResult& result,
                                                      const std::optional<std::string>& run_id) {
    if (!run_id) return parse_convex_run_result(result, kListRunsFunction);
    // A failure borrows the wording of the shared parser, which returns for these kinds before it
    // reads a value.
    if (result.kind != ConvexResult::Kind::Value) return parse_convex_run_result(result, kGetRunFunction);
    // Must come before read_agent_run, so that null gives an empty list and a watch can open with
    // no runs.
    if (result.value.is_null()) return std::vector<AgentRun>{};
    auto run = read_agent_run(result.value);
    if (!run) return run.error().context(fmt::format("Failed to parse Convex response for {}", kGetRunFunction));
    return std::vector<AgentRun>{std::move(*run)};
}

namespace {

// The first result of a subscription, within the connect limit.
asio::awaitable<std::optional<ConvexResult>> first_result(ConvexSubscription& sub, const ConvexClientOptions& options,
                                                          bool& timed_out) {
    auto ex = co_await asio::this_coro::executor;
    // Declared before the deadline that is given it, so the token is destroyed after the deadline.
    CancelToken limit;
    std::optional<ConvexResult> item;
    {
        Deadline deadline(ex, options.connect_timeout, limit);
        item = co_await sub.next(&limit);
        // next() gives nullopt both for an ended stream and for a fired token, and the deadline
        // tells them apart while it still exists. An item that arrives just as time runs out
        // counts as a result, with timed_out false.
        timed_out = !item && deadline.expired();
    }
    co_return item;
}

// Cut down to whole seconds: 30000 ms reads 30s, 1500 ms reads 1s and 900 ms reads 0s.
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("no result within {}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// The client stays local until the last line, so each early return after connecting releases it
// and closes the connection.
asio::awaitable<Result<RunWatch>> subscribe_run_watch(std::string api_key, std::optional<std::string> run_id,
                                                      ConvexClientOptions options) {
    auto client = co_await connect_convex(options);
    if (!client) co_return std::move(client).take_error();
    std::vector<std::pair<std::string, Json>> entries;
    if (run_id) {
        entries.emplace_back("externalId", Json(*run_id));
    } else {
        entries.emplace_back("limit", Json(kListRunsLimit));
    }
    auto args = convex_args_with_api_key(api_key, entries);
    if (!args) co_return std::move(args).take_error();
    // Must match the entry chosen above: externalId goes with kGetRunFunction, limit with
    // kListRunsFunction.
    std::string function(run_id ? kGetRunFunction : kListRunsFunction);
    auto sub = co_await client->subscribe(function, std::move(*args));
    if (!sub) {
        co_return sub.error().context(run_id ? "Failed to subscribe to run watch query"
                                             : "Failed to subscribe to agent watch query");
    }
    bool timed_out = false;
    auto item = co_await first_result(*sub, options, timed_out);
    if (!item) {
        Error e = Error::msg("Convex watch stream ended before the initial snapshot");
        // The general line becomes the context of a more exact reason: the time limit first, then
        // the cause the connection gives. With neither, it stands alone.
        if (timed_out) e = Error::msg(seconds_text(options.connect_timeout)).context(e.display());
        else if (auto cause = sub->end_cause(); !cause.empty()) e = Error::msg(cause).context(e.display());
        co_return e;
    }
    // Parsed before the watch is handed over, so a first result that is a query error or does not
    // decode fails the call.
    auto runs = runs_from_convex_result(*item, run_id);
    if (!runs) co_return std::move(runs).take_error();
    co_return RunWatch{std::move(*client), std::move(*sub), std::move(*runs)};
}

// Makes the same query as subscribe_run_watch without a run id, but the client and subscription
// are locals, so the connection closes on return.
asio::awaitable<Result<std::vector<AgentRun>>> list_runs_once(std::string api_key, ConvexClientOptions options) {
    auto client = co_await connect_convex(options);
    if (!client) co_return std::move(client).take_error();
    auto args = convex_args_with_api_key(api_key, {{"limit", Json(kListRunsLimit)}});
    if (!args) co_return std::move(args).take_error();
    // A one-shot query is a subscription's first result.
    auto query_context = [](Error cause) {
        return cause.context(fmt::format("Convex query failed: {}", kListRunsFunction));
    };
    auto sub = co_await client->subscribe(std::string(kListRunsFunction), std::move(*args));
    if (!sub) co_return query_context(std::move(sub).take_error());
    bool timed_out = false;
    auto item = co_await first_result(*sub, options, timed_out);
    if (!item) {
        // The time limit is reported ahead of end_cause, which is empty when the connection gave
        // no reason the user can act on; the fixed text then fills in.
        std::string cause = timed_out ? seconds_text(options.connect_timeout) : sub->end_cause();
        if (cause.empty()) cause = "connection closed before a result";
        co_return query_context(Error::msg(std::move(cause)));
    }
    // The parser's errors name the function themselves, so they are not put through query_context.
    co_return parse_convex_run_result(*item, kListRunsFunction);
}

}  // namespace velmora
