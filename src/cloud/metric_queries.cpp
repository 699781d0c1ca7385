#include "cloud/metric_queries.hpp"

#include <fmt/format.h>

#include "common/json_read.hpp"

namespace velmora {

namespace {

// Beyond this many steps a raw series is too long to be useful.
constexpr std::uint64_t kRawResolutionMaxStep = 100000;

}  // namespace

Json metrics_query_body(const MetricsQuery& query) {
    Json body = Json::object();
    body["runs"] = query.runs;
    body["format"] = query.format;
    if (query.metrics && !query.metrics->empty()) body["metrics"] = *query.metrics;
    if (query.resolution) body["resolution"] = *query.resolution;
    if (query.after_step) body["step_range"] = Json{{"after", *query.after_step}};
    if (query.limit) body["limit"] = *query.limit;
    return body;
}

Result<std::optional<std::string>> JsonMetricsPager::take_page(Json page) {
    if (!page.is_object()) return Error::msg("Invalid JSON metrics response: missing data array");
    auto data = page.find("data");
    if (data == page.end() || !data->is_array()) {
        return Error::msg("Invalid JSON metrics response: missing data array");
    }
    const bool empty_page = data->empty();
    for (auto& row : *data) rows_.push_back(std::move(row));
    auto cont = page.find("continuation");
    if (cont == page.end() || cont->is_null()) return std::optional<std::string>{};
    if (!cont->is_string()) return Error::msg("Invalid JSON metrics response: continuation must be a string");
    std::string token = cont->get<std::string>();
    if (empty_page || !seen_.insert(token).second) {
        return Error::msg(fmt::format("Invalid JSON metrics response: pagination did not advance for continuation {}",
                                      token));
    }
    return std::optional<std::string>(std::move(token));
}

Result<std::string> JsonMetricsPager::finish() const {
    // Written by hand around the rows so that they are not copied into a
    // second document first.
    std::string out = "{\"data\":";
    out += json_compact(rows_);
    out += ",\"count\":";
    out += std::to_string(rows_.size());
    out += "}";
    return out;
}

boost::asio::awaitable<Result<std::string>> query_metrics_paged(const ReadApiClient& client, MetricsQuery query) {
    std::string url = client.metrics_url + "/v1/metrics/query";
    Json body = metrics_query_body(query);
    if (query.format != "json") {
        HttpRequest req = read_api_request(client, "POST", url);
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json_compact(body);
        HttpResult r = co_await client.http.send(std::move(req));
        if (!r.ok()) {
            const HttpError& e = r.error();
            if (e.kind == HttpErrorKind::Body && e.status >= 200 && e.status <= 299) {
                co_return Error::msg(fmt::format("Failed to read response: {}", e.display()));
            }
            if (e.kind == HttpErrorKind::Body && e.status != 0) {
                HttpResponse head;
                head.status = e.status;
                co_return read_api_status_error(head);
            }
            co_return read_api_transport_error(e);
        }
        HttpResponse& resp = r.value();
        if (resp.status < 200 || resp.status > 299) co_return read_api_status_error(resp);
        co_return std::move(resp.body);
    }

    JsonMetricsPager pager;
    for (;;) {
        Result<Json> page = co_await read_api_post_json(client, url, body);
        if (!page) co_return std::move(page).take_error();
        auto next = pager.take_page(std::move(*page));
        if (!next) co_return std::move(next).take_error();
        if (!*next) break;
        body["continuation"] = std::move(**next);  // appended the first time, replaced in place after
    }
    co_return pager.finish();
}

Result<Json> pick_run_summary(const Json& reply, std::string_view run_id) {
    if (reply.is_object()) {
        auto it = reply.find(std::string(run_id));
        if (it != reply.end()) return *it;
    }
    return Error::msg(fmt::format("Metrics summary response did not include run '{}'", run_id));
}

boost::asio::awaitable<Result<Json>> get_metric_summary(const ReadApiClient& client, std::string run_id) {
    Json body = Json::object();
    body["run_ids"] = Json::array({run_id});
    Result<Json> reply = co_await read_api_post_json(client, client.metrics_url + "/v1/metrics/summary", body);
    if (!reply) co_return std::move(reply).take_error();
    co_return pick_run_summary(*reply, run_id);
}

Result<std::uint64_t> current_step_from_run(const Json& summary) {
    if (summary.is_object()) {
        for (const char* key : {"query_current_step", "queryCurrentStep", "current_step", "currentStep"}) {
            auto it = summary.find(key);
            if (it != summary.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
        }
    }
    return Error::msg("Run response did not include query_current_step/queryCurrentStep/current_step/currentStep");
}

boost::asio::awaitable<Result<std::string>> parse_resolution(const ReadApiClient& client, std::string run_id,
                                                             std::optional<std::string> resolution) {
    std::string requested = resolution.value_or("auto");
    if (requested == "raw" || requested == "bucketed") co_return requested;
    if (requested != "auto") {
        co_return Error::msg(
            fmt::format("Invalid resolution '{}'. Expected 'auto', 'raw', or 'bucketed'", requested));
    }
    Result<Json> summary = co_await get_metric_summary(client, std::move(run_id));
    if (!summary) co_return std::move(summary).take_error();
    auto step = current_step_from_run(*summary);
    if (!step) co_return std::move(step).take_error();
    co_return std::string(*step <= kRawResolutionMaxStep ? "raw" : "bucketed");
}

boost::asio::awaitable<Result<Json>> get_metric_series(const ReadApiClient& client, std::string run_id,
                                                       std::string metric, std::optional<std::string> resolution,
                                                       std::optional<std::uint64_t> after_step,
                                                       std::optional<std::uint64_t> limit) {
    Result<std::string> resolved = co_await parse_resolution(client, run_id, std::move(resolution));
    if (!resolved) co_return std::move(resolved).take_error();
    MetricsQuery query;
    query.runs = {run_id};
    query.format = "json";
    query.metrics = std::vector<std::string>{metric};
    query.resolution = *resolved;
    query.after_step = after_step;
    query.limit = limit;
    Result<std::string> payload = co_await query_metrics_paged(client, std::move(query));
    if (!payload) co_return std::move(payload).take_error();
    auto value = parse_json(*payload);
    if (!value) {
        co_return Error::msg(fmt::format("Failed to decode JSON metrics response: {}", value.error().display()));
    }
    co_return decode_metrics_query_rows(*value, metric, *resolved);
}

Result<Json> decode_metrics_query_rows(const Json& reply, std::string_view metric, std::string_view resolution) {
    auto data = reply.is_object() ? reply.find("data") : reply.end();
    if (!reply.is_object() || data == reply.end() || !data->is_array()) {
        return Error::msg("Metrics query response did not contain a 'data' array");
    }
    Json points = Json::array();
    for (const auto& row : *data) {
        if (!row.is_object()) return Error::msg("Metrics query response contained a non-object row");
        Json point = Json::object();
        for (const char* key : {"step", "value", "wall_time", "min_value", "max_value"}) {
            auto it = row.find(key);
            if (it != row.end()) point[key] = *it;
        }
        points.push_back(std::move(point));
    }
    Json out = Json::object();
    out["metric"] = std::string(metric);
    out["resolution"] = std::string(resolution);
    out["datapoints"] = std::move(points);
    return out;
}

}  // namespace velmora
