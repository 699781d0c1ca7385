#include "cloud/metric_queries.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/large_text.hpp"
#include "common/secret_redaction.hpp"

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

namespace {

void newline(std::string& out, int indent, std::size_t depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

// Reads one metrics page and writes its rows straight into the document
// text, laid out exactly as the JSON writer lays out the parsed rows
// (append_json at depth 2), without building a tree. Anything out of the
// ordinary stops it: a member name repeated in one object (the tree keeps
// the first place and the last value), a page that is not an object with one
// "data" array and at most one string or null "continuation", or text that is
// not JSON. The caller then takes the page the slow way, which also gives
// the exact error.
class PageRowWriter : public nlohmann::json_sax<Json> {
public:
    PageRowWriter(std::string& out, int indent, bool first_row) : out_(out), indent_(indent), first_row_(first_row) {}

    std::size_t rows() const { return rows_; }
    bool complete() const { return data_seen_ && frames_.empty(); }
    const std::optional<std::string>& token() const { return token_; }

    bool null() override {
        if (!begin_value()) return false;
        if (in_continuation()) return take_token(std::nullopt);
        if (writing()) out_ += "null";
        return true;
    }
    bool boolean(bool v) override {
        if (!begin_value()) return false;
        if (writing()) out_ += v ? "true" : "false";
        return !in_continuation();
    }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return integer(v); }
    bool number_float(number_float_t v, const string_t&) override {
        if (!begin_value()) return false;
        if (writing()) out_ += format_json_float(v);
        return !in_continuation();
    }
    bool string(string_t& v) override {
        if (!begin_value()) return false;
        if (in_continuation()) return take_token(v);
        if (writing()) append_json_string(out_, v);
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (!f.write && frames_.size() != 1) return true;  // inside a member that is not shown
        for (std::size_t i = f.keys_begin; i < keys_used_; ++i)
            if (keys_[i] == k) return false;
        if (keys_used_ == keys_.size()) keys_.emplace_back();
        keys_[keys_used_++].assign(k);
        if (frames_.size() == 1) {
            member_ = k == "data" ? Member::Data : k == "continuation" ? Member::Continuation : Member::Other;
            return true;
        }
        separate(f);
        append_json_string(out_, k);
        out_ += indent_ > 0 ? ": " : ":";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Member { None, Data, Continuation, Other };
    struct Frame {
        bool object;
        bool write;        // this container's contents are shown
        bool brackets;     // and its own brackets (all but the data array)
        bool empty;        // nothing shown inside yet
        std::size_t keys_begin;
    };

    template <class T>
    bool integer(T v) {
        if (!begin_value()) return false;
        if (writing()) {
            char buf[24];
            out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
        }
        return !in_continuation();
    }

    // The value now starting is the page's "continuation" member.
    bool in_continuation() const { return frames_.size() == 1 && member_ == Member::Continuation; }
    bool writing() const { return !frames_.empty() && frames_.back().write; }

    bool take_token(std::optional<std::string> token) {
        token_ = std::move(token);
        return true;
    }

    // Separator and line break before a member or an element shown in `f`.
    void separate(Frame& f) {
        if (f.empty) {
            f.empty = false;
        } else {
            out_ += ',';
        }
        if (indent_ > 0) newline(out_, indent_, frames_.size());
    }

    // Called as each value starts (containers of the page's own members
    // excepted); false stops the reading.
    bool begin_value() {
        if (frames_.empty()) return false;                        // a page that is not an object
        if (frames_.size() == 1) return member_ != Member::Data;  // "data" must be an array
        Frame& f = frames_.back();
        if (f.write && !f.object) {
            separate(f);
            if (frames_.size() == 2) ++rows_;  // an element of the data array
        }
        return true;
    }

    bool open(bool object) {
        if (frames_.empty()) {
            if (!object || top_seen_) return false;
            top_seen_ = true;
            frames_.push_back({true, false, false, true, keys_used_});
            return true;
        }
        if (frames_.size() == 1 && member_ == Member::Data) {
            if (object) return false;
            data_seen_ = true;
            frames_.push_back({false, true, false, first_row_, keys_used_});
            return true;
        }
        if (in_continuation() || !begin_value()) return false;
        bool write = writing();
        if (write) out_ += object ? '{' : '[';
        frames_.push_back({object, write, write, true, keys_used_});
        return true;
    }

    bool close() {
        Frame f = frames_.back();
        frames_.pop_back();
        keys_used_ = f.keys_begin;
        if (f.brackets) {
            if (!f.empty && indent_ > 0) newline(out_, indent_, frames_.size());
            out_ += f.object ? '}' : ']';
        }
        if (frames_.size() == 1) member_ = Member::None;
        return true;
    }

    std::string& out_;
    int indent_;
    bool first_row_;
    std::vector<Frame> frames_;
    std::vector<std::string> keys_;  // member names of the open objects, reused
    std::size_t keys_used_ = 0;
    Member member_ = Member::None;
    bool top_seen_ = false;
    bool data_seen_ = false;
    std::size_t rows_ = 0;
    std::optional<std::string> token_;
};

int layout_indent(JsonLayout layout) { return layout == JsonLayout::PrettyLine ? 2 : 0; }

}  // namespace

JsonMetricsPager::JsonMetricsPager(JsonLayout layout)
    : layout_(layout), text_(layout == JsonLayout::PrettyLine ? "{\n  \"data\": [" : "{\"data\":[") {}

Result<std::optional<std::string>> JsonMetricsPager::take_page_text(std::string_view body) {
    // A pretty row takes up to about twice its compact text.
    make_room_in_large_text(text_, body.size() * 2);
    const std::size_t mark = text_.size();
    PageRowWriter writer(text_, layout_indent(layout_), count_ == 0);
    if (Json::sax_parse(body.begin(), body.end(), &writer) && writer.complete()) {
        count_ += writer.rows();
        return next_token(writer.rows(), writer.token());
    }
    text_.resize(mark);
    auto page = decode_read_api_reply(body);
    if (!page) return std::move(page).take_error();
    return take_page(*page);
}

Result<std::optional<std::string>> JsonMetricsPager::take_page(const Json& page) {
    if (!page.is_object()) return Error::msg("Invalid JSON metrics response: missing data array");
    auto data = page.find("data");
    if (data == page.end() || !data->is_array()) {
        return Error::msg("Invalid JSON metrics response: missing data array");
    }
    const int indent = layout_indent(layout_);
    for (const auto& row : *data) {
        if (count_++ > 0) text_ += ',';
        if (indent > 0) newline(text_, indent, 2);
        append_json(text_, row, indent, 2);
    }
    std::optional<std::string> token;
    auto cont = page.find("continuation");
    if (cont != page.end() && !cont->is_null()) {
        if (!cont->is_string()) return Error::msg("Invalid JSON metrics response: continuation must be a string");
        token = cont->get<std::string>();
    }
    return next_token(data->size(), token);
}

Result<std::optional<std::string>> JsonMetricsPager::next_token(std::size_t page_rows,
                                                                const std::optional<std::string>& token) {
    if (!token) return std::optional<std::string>{};
    if (page_rows == 0 || !seen_.insert(*token).second) {
        return Error::msg(fmt::format("Invalid JSON metrics response: pagination did not advance for continuation {}",
                                      redact_outside_text(*token)));
    }
    return token;
}

Status JsonMetricsPager::drain(const QueryBytesSink& sink) {
    if (text_.empty()) return ok_status();
    Status s = sink(text_);
    text_.clear();
    return s;
}

std::string JsonMetricsPager::finish() {
    if (layout_ == JsonLayout::PrettyLine) {
        text_ += count_ > 0 ? "\n  ],\n  \"count\": " : "],\n  \"count\": ";
        text_ += std::to_string(count_);
        text_ += "\n}\n";
    } else {
        text_ += "],\"count\":";
        text_ += std::to_string(count_);
        text_ += '}';
    }
    return std::move(text_);
}

boost::asio::awaitable<Status> query_metrics_into(const ReadApiClient& client, MetricsQuery query, JsonLayout layout,
                                                  const QueryOutput& out) {
    const std::string url = client.metrics_url + "/v1/metrics/query";
    Json body = metrics_query_body(query);
    if (query.format != "json") {
        HttpRequest req = read_api_post_request(client, url, body);
        if (out.fd) req.response_fd = [fd = *out.fd] { return fd; };
        Result<HttpResponse> r = co_await read_api_send(client, std::move(req), "Failed to read response");
        if (!r) co_return std::move(r).take_error();
        if (!out.fd) co_return out.sink(r->body);
        if (out.written) out.written(r->body_size);
        co_return ok_status();
    }

    // Each page's rows go out before the next page is asked for: one page
    // is held at a time, however many rows the query has.
    JsonMetricsPager pager(layout);
    for (;;) {
        Result<std::string> page = co_await read_api_post_text(client, url, body);
        if (!page) co_return std::move(page).take_error();
        auto next = pager.take_page_text(*page);
        if (!next) co_return std::move(next).take_error();
        if (Status s = pager.drain(out.sink); !s) co_return s;
        if (!*next) break;
        body["continuation"] = std::move(**next);  // appended the first time, replaced in place after
    }
    co_return out.sink(pager.finish());
}

boost::asio::awaitable<Result<std::string>> query_metrics_paged(const ReadApiClient& client, MetricsQuery query,
                                                                JsonLayout layout) {
    std::string text;
    QueryOutput out{[&text](std::string_view bytes) {
                        make_room_in_large_text(text, bytes.size());
                        text.append(bytes);
                        return ok_status();
                    },
                    std::nullopt};
    Status s = co_await query_metrics_into(client, std::move(query), layout, out);
    if (!s) co_return std::move(s).take_error();
    co_return text;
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
