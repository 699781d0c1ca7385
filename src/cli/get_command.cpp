// The `get` subcommands but incidents: one request each (the metric ones
// page through the metrics query), then a listing, JSON or a file.
#include "cli/get_command.hpp"


#include <cstdio>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/metric_output.hpp"
#include "cloud/metric_queries.hpp"
#include "json/json_read.hpp"
#include "console/output.hpp"
#include "net/url.hpp"
#include "config/cloud_settings.hpp"

namespace velmora {

// Settings are resolved and the three service URLs checked before the client is built, so a
// failure of either comes back from here with no client made and no request sent.
Result<ReadApiClient> read_api_client_from_config() {
    auto settings = resolve_cloud_settings();
    if (!settings) return std::move(settings).take_error();
    if (auto st = check_read_service_urls(*settings); !st.ok()) return std::move(st).take_error();
    return new_read_api_client(settings->api_key, settings->metrics_url, settings->assets_url,
                               settings->metadata_url);
}

// The last step of a listing. `handed` holds the outcome of the chunks already written while
// rendering, and `out` is just the remainder, so it is written only if those chunks went through;
// otherwise the output would continue after a gap.
Status print_printed(const Printed& printed) {
    Status s = printed.handed;
    if (s) s = write_stdout(printed.out);
    // Notices follow the data and go out even when standard output failed. The status returned is
    // still that of standard output.
    if (!printed.err.empty()) std::fputs(printed.err.c_str(), stderr);
    return s;
}

namespace {

// The query's data into an output taken before it was asked for.
boost::asio::awaitable<Status> fill_output(const ReadApiClient& client, MetricsQuery query, PendingOutput& pending,
                                           JsonLayout layout) {
    // The callbacks borrow `pending`, so it must stay alive until the query has finished. Both
    // callers keep it in their own coroutine frame and await this function there.
    QueryOutput into{[&pending](std::string_view bytes) { return pending.write(bytes); }, pending.fd(),
                     [&pending](std::uint64_t bytes) { pending.note_written(bytes); },
                     [&pending](std::uint64_t size) { return pending.cut_back(size); }};
    Status s = co_await query_metrics_into(client, std::move(query), layout, into);
    // Commit is reached only after the whole query has succeeded. A failure is reported through
    // the output, which can word it for its target.
    if (!s) co_return pending.describe_failure(s.error());
    co_return pending.commit();
}

}  // namespace

// The output is taken first, so a target that cannot be opened ends the call before the service is
// asked for anything. `client` is held by reference and must outlive the awaited call.
boost::asio::awaitable<Status> save_metrics_query(const ReadApiClient& client, MetricsQuery query,
                                                  std::string target, JsonLayout layout) {
    auto out = PendingOutput::begin(std::move(target));
    if (!out) co_return std::move(out).take_error();
    co_return co_await fill_output(client, std::move(query), *out, layout);
}

namespace {

using boost::asio::awaitable;

// The reply as JSON, or the listing built from it.
Status show(const Result<JsonView>& reply, OutputFormat format,
            const std::function<Printed(JsonNode, const PrintedEmit&)>& render) {
    // A failed request ends here with its own error, and nothing has been written to standard
    // output by then.
    if (!reply) return reply.error();
    if (format == OutputFormat::Json) {
        // The document is written in chunks rather than built as one string. The closing newline
        // follows only if every chunk was accepted.
        if (Status s = reply->root().write_chunks(2, write_stdout); !s) return s;
        return write_stdout("\n");
    }
    // The renderer gets `write_stdout` as its sink, so a long listing leaves in pieces while it is
    // being built. `print_printed` then writes what remains, along with any notice.
    return print_printed(render(reply->root(), write_stdout));
}

// The metric summary's entry for its run, picked from the reply in place.
Status show(const Result<JsonNode>& entry, OutputFormat format,
            const std::function<Printed(JsonNode, const PrintedEmit&)>& render) {
    if (!entry) return entry.error();
    if (format == OutputFormat::Json) {
        if (Status s = entry->write_chunks(2, write_stdout); !s) return s;
        return write_stdout("\n");
    }
    return print_printed(render(*entry, write_stdout));
}

awaitable<Status> get_projects(const ReadApiClient& client, GetProjectsArgs a) {
    auto reply = co_await read_api_get_view(client, client.metadata_url + "/v1/metadata/projects");
    co_return show(reply, a.format, [](JsonNode r, const PrintedEmit& to) { return render_projects(r, to); });
}

awaitable<Status> get_project(const ReadApiClient& client, GetProjectArgs a) {
    // The name becomes one segment of the URL's path, so it is checked and then encoded before any
    // request is made. The handlers below that put a run ID in the path do the same.
    if (Status s = check_path_segment("project name", a.name); !s) co_return s;
    auto reply = co_await read_api_get_view(client,
                                            client.metadata_url + "/v1/metadata/projects/" + percent_encode(a.name));
    // The lambda may capture `a` by reference because `show` calls it before returning, while this
    // frame still holds the arguments.
    co_return show(reply, a.format,
                   [&](JsonNode r, const PrintedEmit& to) { return render_project(r, a.name, to); });
}

awaitable<Status> get_runs(const ReadApiClient& client, GetRunsArgs a) {
    // The limit is always sent; project and cursor are added only when given. With limit 50 and
    // project `demo` the query is `?limit=50&project=demo`. Both texts are percent-encoded, so an
    // `&` inside one cannot start another parameter.
    std::string url = fmt::format("{}/v1/metadata/runs?limit={}", client.metadata_url, a.limit);
    if (a.project) url += "&project=" + percent_encode(*a.project);
    if (a.cursor) url += "&cursor=" + percent_encode(*a.cursor);
    auto reply = co_await read_api_get_view(client, std::move(url));
    co_return show(reply, a.format, [](JsonNode r, const PrintedEmit& to) { return render_runs(r, to); });
}

awaitable<Status> get_run(const ReadApiClient& client, GetRunArgs a) {
    if (Status s = check_path_segment("run ID", a.run_id); !s) co_return s;
    auto reply =
        co_await read_api_get_view(client, client.metadata_url + "/v1/metadata/runs/" + percent_encode(a.run_id));
    co_return show(reply, a.format, [&](JsonNode r, const PrintedEmit& to) { return render_run(r, a.run_id, to); });
}

awaitable<Status> get_files(const ReadApiClient& client, GetFilesArgs a) {
    if (Status s = check_path_segment("run ID", a.run_id); !s) co_return s;
    auto reply = co_await read_api_get_view(
        client, client.assets_url + "/v1/assets/runs/" + percent_encode(a.run_id) + "/files");
    co_return show(reply, a.format,
                   [&](JsonNode r, const PrintedEmit& to) { return render_files(r, a.run_id, to); });
}

awaitable<Status> get_media(const ReadApiClient& client, GetMediaArgs a) {
    if (Status s = check_path_segment("run ID", a.run_id); !s) co_return s;
    auto reply = co_await read_api_get_view(
        client, client.assets_url + "/v1/assets/runs/" + percent_encode(a.run_id) + "/media");
    co_return show(reply, a.format,
                   [&](JsonNode r, const PrintedEmit& to) { return render_media(r, a.run_id, to); });
}

awaitable<Status> get_assets(const ReadApiClient& client, GetAssetsArgs a) {
    Json body = Json::object();
    body["runs"] = a.runs;
    // An empty type list is left out of the body instead of being sent as an empty array. The step
    // range likewise appears only when a step was given, and carries just its lower bound,
    // `after`.
    if (!a.types.empty()) body["types"] = a.types;
    if (a.after_step) body["step_range"] = Json{{"after", *a.after_step}};
    auto reply = co_await read_api_post_view(client, client.assets_url + "/v1/assets/query", body);
    co_return show(reply, a.format, [](JsonNode r, const PrintedEmit& to) { return render_assets(r, to); });
}

awaitable<Status> get_metric_summary_command(const ReadApiClient& client, GetMetricSummaryArgs a) {
    auto reply = co_await get_metric_summary(client, a.run_id);
    // The reply is checked before its root is used. The entry picked from it refers into the
    // reply, which this frame keeps until `show` is done.
    if (!reply) co_return std::move(reply).take_error();
    co_return show(pick_run_summary(reply->root(), a.run_id), a.format,
                   [&](JsonNode e, const PrintedEmit& to) { return render_metric_summary(e, a.run_id, to); });
}

// A series, as a table or as JSON, waits in its output until its last page
// has come: a query that fails leaves nothing of itself.
awaitable<Status> get_metric_series(const ReadApiClient& client, GetMetricArgs a) {
    const bool table = a.format == MetricOutputFormat::Text;
    // The output is taken before anything is asked of the service, so that
    // a target that cannot hold it (a folder) is refused before a request.
    const std::string target = a.output.value_or("-");
    auto out = PendingOutput::begin(target);
    if (!out) co_return std::move(out).take_error();
    // From here on, each error returns without a commit.
    auto resolution = co_await parse_resolution(client, a.run_id, a.resolution);
    if (!resolution) co_return std::move(resolution).take_error();
    // JSON is the default renderer. The table's replacement ignores the point's index, since its
    // lines end themselves and need no separator, while the JSON one puts a comma before every
    // point but the first.
    MetricPointRender render = metric_point_json;
    if (table) {
        render = [](const MetricPoint& point, std::size_t, const QueryBytesSink& emit) {
            return emit(metric_point_line(point));
        };
    }
    std::string head = table ? metric_series_head(a.name, *resolution) : metric_series_json_head(a.name, *resolution);
    // The pager's sinks borrow `out`, which is declared earlier and so outlives it.
    MetricPointPager pager(
        std::move(head), std::move(render), [&out](std::string_view bytes) { return out->write(bytes); },
        [&out](std::uint64_t size) { return out->cut_back(size); });
    Status s = co_await query_metric_points(client, a.run_id, a.name, *resolution, a.after_step, a.limit, pager);
    // `finish` is called only after a successful query. A query's error takes the place of the
    // count, so both failures leave through the one check below.
    Result<std::size_t> count = s ? pager.finish() : Result<std::size_t>(std::move(s).take_error());
    if (!count) co_return out->describe_failure(count.error());
    if (!table) {
        // Shown on standard output, the document ends its line.
        const std::string tail = metric_series_json_tail(*count) + (target == "-" ? "\n" : "");
        if (Status w = out->write(tail); !w) co_return out->describe_failure(w.error());
    }
    // The count goes to standard error after the commit, which keeps the table itself to its
    // heading and rows.
    Status committed = out->commit();
    if (table) std::fputs(metric_series_count(*count).c_str(), stderr);
    co_return committed;
}

// Text and JSON are built here point by point through the pager. The remaining formats are asked
// of the service as a single query, whose bytes go into the output through `fill_output`.
awaitable<Status> get_metric(const ReadApiClient& client, GetMetricArgs a) {
    if (a.format == MetricOutputFormat::Text && a.output) {
        co_return Error::msg("`--output` is not supported with `--format text`.");
    }
    if (a.format == MetricOutputFormat::Text || a.format == MetricOutputFormat::Json) {
        co_return co_await get_metric_series(client, std::move(a));
    }
    // Without `--output` these formats get a default target built from the format and a slug of
    // the metric's name, not standard output.
    std::string target =
        a.output ? *a.output : default_export_target(to_text(a.format), "metric_" + output_file_slug(a.name));
    auto out = PendingOutput::begin(std::move(target));
    if (!out) co_return std::move(out).take_error();
    auto resolution = co_await parse_resolution(client, a.run_id, a.resolution);
    if (!resolution) co_return std::move(resolution).take_error();
    // The query type that `get_metrics` uses, narrowed to one run and one metric. The resolution
    // has already been through `parse_resolution`, whereas `get_metrics` passes it on as given.
    MetricsQuery query;
    query.runs = {a.run_id};
    query.format = std::string(to_text(a.format));
    query.metrics = std::vector<std::string>{a.name};
    query.resolution = std::move(*resolution);
    query.after_step = a.after_step;
    query.limit = a.limit;
    co_return co_await fill_output(client, std::move(query), *out, JsonLayout::Compact);
}

awaitable<Status> get_metrics(const ReadApiClient& client, GetMetricsArgs a) {
    MetricsQuery query;
    query.runs = std::move(a.runs);
    query.format = std::string(to_text(a.format));
    // With no metrics named the field stays unset, which is different from asking for an empty
    // list.
    if (!a.metrics.empty()) query.metrics = std::move(a.metrics);
    query.resolution = std::move(a.resolution);
    query.after_step = a.after_step;
    query.limit = a.limit;
    std::string target = a.output ? *a.output : default_export_target(to_text(a.format), "metrics_query");
    // JSON without --output is shown pretty; a JSON file is compact.
    const JsonLayout layout =
        a.format == MetricsExportFormat::Json && !a.output ? JsonLayout::PrettyLine : JsonLayout::Compact;
    co_return co_await save_metrics_query(client, std::move(query), std::move(target), layout);
}

// Every subcommand but incidents, which needs no read-API client.
awaitable<Status> run_get_subcommand(GetArgs args) {
    // The client stays in this frame until the job has been awaited, because every handler holds
    // it by reference.
    auto client = read_api_client_from_config();
    if (!client) co_return std::move(client).take_error();
    const ReadApiClient& c = *client;
    // The visitor is a plain function that only creates the handler's coroutine; Asio starts it at
    // the `co_await` below. By then the visitor's `a` is gone, so handlers must take their
    // arguments by value.
    awaitable<Status> job = std::visit(
        [&c](auto a) -> awaitable<Status> {
            using T = decltype(a);
            // `std::visit` needs a branch for every alternative of the variant, which is why
            // incidents appears here although `run_get_command` has already taken it out.
            if constexpr (std::is_same_v<T, GetProjectsArgs>) return get_projects(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetProjectArgs>) return get_project(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetRunsArgs>) return get_runs(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetRunArgs>) return get_run(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetMetricSummaryArgs>) return get_metric_summary_command(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetMetricArgs>) return get_metric(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetMetricsArgs>) return get_metrics(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetFilesArgs>) return get_files(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetMediaArgs>) return get_media(c, std::move(a));
            else if constexpr (std::is_same_v<T, GetAssetsArgs>) return get_assets(c, std::move(a));
            else return run_get_incidents_command(std::move(a));  // handled by the caller
        },
        std::move(args.command));
    co_return co_await std::move(job);
}

// Whether what the subcommand makes is what it prints: a listing, or metric
// data with no file named. A named target is checked as it is taken.
bool prints_its_product(const GetCommands& command) {
    if (const auto* metric = std::get_if<GetMetricArgs>(&command)) {
        // Text with --output is refused as it is.
        if (metric->format == MetricOutputFormat::Text) return !metric->output;
        // JSON without a target and JSON with `-` both print; JSON with `-o points.json` does not,
        // nor do the other file formats.
        return metric->format == MetricOutputFormat::Json && (!metric->output || *metric->output == "-");
    }
    // `get metrics` never counts as printing, even where its target turns out to be standard
    // output. Every other command left at this point, incidents included, is a listing.
    return !std::holds_alternative<GetMetricsArgs>(command);
}

}  // namespace

awaitable<Status> run_get_command(GetArgs args) {
    // Standard output is checked before settings are read or a request is made, so a listing with
    // nowhere to go fails first.
    if (prints_its_product(args.command)) {
        if (Status s = check_standard_output(); !s) co_return s;
    }
    if (auto* incidents = std::get_if<GetIncidentsArgs>(&args.command)) {
        co_return co_await run_get_incidents_command(std::move(*incidents));
    }
    // A reader waiting on a FIFO named by -o ends with the command, whatever
    // stopped it: a missing key fails long before any data would go there.
    const std::optional<std::string> output = std::visit(
        [](const auto& a) -> std::optional<std::string> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, GetMetricArgs> || std::is_same_v<T, GetMetricsArgs>) return a.output;
            return std::nullopt;
        },
        args.command);
    // `args` is moved from here, so the output's name had to be copied out above to be available
    // after a failure.
    Status s = co_await run_get_subcommand(std::move(args));
    if (!s && output) release_output_reader(*output);
    co_return s;
}

}  // namespace velmora
