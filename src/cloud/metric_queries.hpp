#pragma once
// The metric side of the read API: the metrics query with its continuation
// paging, a run's metrics summary, the choice of resolution and the decoding
// of one metric's series. File formats are rendered by the service and come
// back byte for byte.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/read_api.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "net/seen_tokens.hpp"

namespace velmora {

// One metrics query, as the request body carries it.
struct MetricsQuery {
    std::vector<std::string> runs;
    std::string format;  // "json", "csv", "parquet", "arrow", "arrow_stream" or what the user typed
    std::optional<std::vector<std::string>> metrics;  // sent only when present and not empty
    std::optional<std::string> resolution;
    std::optional<std::uint64_t> after_step;  // sent as {"after": N} under step_range
    std::optional<std::uint64_t> limit;
};

// The request body: runs, format, then metrics, resolution, step_range and
// limit where set, in this order.
Json metrics_query_body(const MetricsQuery& query);

// `value` laid out as it stands at nesting `depth` of a document written
// with `indent` spaces per level (0: compact), as append_json lays out a
// tree, without the line break and indentation before it; handed to `emit`
// in pieces, the first failed emit the result.
Status write_json_nested(JsonNode value, int indent, int depth, const std::function<Status(std::string_view)>& emit);

// How the gathered rows of a JSON query are laid out: compact (files), or
// pretty with a two-space indent and a final newline (standard output).
enum class JsonLayout { Compact, PrettyLine };

// Takes one piece of a query's output, in order; the system's error as it
// is when it cannot be written.
using QueryBytesSink = std::function<Status(std::string_view)>;
// Cuts a query's output back to its first `size` bytes (the rows of a page
// that failed, or that a later member of the same page replaced); the
// system's error as it is.
using QueryBytesCut = std::function<Status(std::uint64_t size)>;
// Takes each row of a JSON query, in order, read in place from its compact
// text, with the number of rows taken before the row's page; the system's
// error as it is.
using QueryRowSink = std::function<Status(JsonNode row, std::size_t page_start)>;
// Drops the rows taken after the first `count` (the rows of a page that
// failed, or that a later member of the same page replaced): always those
// of the page being read. The system's error as it is.
using QueryRowCut = std::function<Status(std::size_t count)>;

// Output laid out but not yet handed on, after what was.
struct HeldOutput {
    std::string text;
    std::uint64_t handed = 0;  // bytes handed to the sink

    std::uint64_t size() const { return handed + text.size(); }
    // The text to `sink`; the sink's error as it is.
    Status hand_on(const QueryBytesSink& sink);
    // The output back to its first `size` bytes: in the text while it still
    // holds them, else through `cut`, whose error is as it is.
    Status cut_back(std::uint64_t size, const QueryBytesCut& cut);
};

// Gathers the rows of a JSON query page by page into the text of one
// {"data": [...], "count": N} document, or hands them on one by one, and
// refuses paging that would never end. Each page is read from the file it
// was received in and its rows are written out as they are read, never
// held as a page or a tree: memory holds a row at a time,
// however large the page or the query, and nothing of a member it passes
// over. A row is at most 64 KiB of the page's text, a number at most
// 1 KiB and the continuation token at most 64 KiB; tokens seen are
// remembered by their digest.
class JsonMetricsPager {
public:
    JsonMetricsPager(JsonLayout layout, QueryBytesSink sink, QueryBytesCut cut);
    JsonMetricsPager(QueryRowSink rows, QueryRowCut cut);
    JsonMetricsPager(const JsonMetricsPager&) = delete;
    JsonMetricsPager& operator=(const JsonMetricsPager&) = delete;

    // Takes the page in the file open at `fd` (read from its start, as the
    // service sent it): "Invalid JSON response: ..." when it is not JSON or
    // nests deeper than kMaxJsonNesting, "Invalid JSON metrics response:
    // ..." when it is not a page or holds more than the bounds above; an
    // error of the sink as it is. A page that
    // fails leaves nothing of itself in the output. Returns the continuation
    // token to ask for next, or nothing when the paging is complete.
    Result<std::optional<std::string>> take_page(int fd);
    std::size_t row_count() const { return count_; }
    // The end of the document, in the pager's layout. Call once, after the
    // last page.
    Status finish();

private:
    class PageReader;

    Result<std::optional<std::string>> read_page(int fd);
    Result<std::optional<std::string>> next_token(std::size_t page_rows, const std::optional<std::string>& token);
    // After each row: hands the text on once enough has gathered.
    Status row_done();
    Status hand_on();
    // Forgets the rows of the page being read.
    Status restart_page();

    JsonLayout layout_;
    QueryBytesSink sink_;
    QueryBytesCut cut_;
    QueryRowSink rows_;  // set: rows are handed on one by one, not as a document
    QueryRowCut rows_cut_;
    HeldOutput out_;
    std::uint64_t page_start_ = 0;
    std::size_t page_rows_ = 0;
    std::size_t count_ = 0;
    SeenTokens seen_;
};

// Where the output of a query goes as it arrives.
struct QueryOutput {
    // Receives a JSON query's document piece by piece, and a file format's
    // reply when `fd` is not set.
    QueryBytesSink sink;
    // When set, a file format's reply is written into this descriptor by
    // the HTTP client (emptied once the service accepted the query), never
    // held in memory; `written` then learns the reply's length.
    std::optional<int> fd = std::nullopt;
    std::function<void(std::uint64_t)> written = {};
    // Cuts a JSON query's document back.
    QueryBytesCut cut = {};
};

// Runs the query into `out`: for a file format the service's bytes; for
// "json" every page gathered into one {"data", "count"} object in `layout`,
// written row by row, each page received into an unnamed file of the
// temporary folder first. A failed query may have written part of it: the
// caller drops what it got. Errors of writing are the system's own.
boost::asio::awaitable<Status> query_metrics_into(const ReadApiClient& client, MetricsQuery query, JsonLayout layout,
                                                  const QueryOutput& out);

// The summary query's reply for one run, read in place; its entry for the
// run (any JSON value) is pick_run_summary's.
boost::asio::awaitable<Result<JsonView>> get_metric_summary(const ReadApiClient& client, std::string run_id);
Result<JsonNode> pick_run_summary(JsonNode reply, std::string_view run_id);

// The first of query_current_step, queryCurrentStep, current_step and
// currentStep holding a non-negative integer.
Result<std::uint64_t> current_step_from_run(JsonNode summary);

// "raw" or "bucketed"; "auto" (or nothing) decides by the run's current step.
boost::asio::awaitable<Result<std::string>> parse_resolution(const ReadApiClient& client, std::string run_id,
                                                             std::optional<std::string> resolution);

// What a series keeps of a row: its members of these names, in this order.
struct MetricPoint {
    static constexpr std::array<const char*, 5> kNames = {"step", "value", "wall_time", "min_value", "max_value"};
    // Each name's value, none where the row has no such member.
    std::array<JsonNode, kNames.size()> members;

    // The value under `name`, one of kNames; none when absent.
    JsonNode find(std::string_view name) const;
};

// Lays one point out, the `index`th of its series, handing the text to
// `emit` in pieces; the first failed emit is the result.
using MetricPointRender =
    std::function<Status(const MetricPoint& point, std::size_t index, const QueryBytesSink& emit)>;

// The points of one metric's series, page by page: each point is laid out
// by the render as its row is read and goes to the sink, never held; the
// points of a page that fails, or that a later member of the same page
// replaced, are cut from the sink's output.
class MetricPointPager {
public:
    // `head` goes out first, before any point.
    MetricPointPager(std::string head, MetricPointRender render, QueryBytesSink sink, QueryBytesCut cut);
    MetricPointPager(const MetricPointPager&) = delete;
    MetricPointPager& operator=(const MetricPointPager&) = delete;

    // As JsonMetricsPager::take_page.
    Result<std::optional<std::string>> take_page(int fd);
    // After the last page: how many points the series has; "Metrics query
    // response contained a non-object row" when a row was no object, which
    // fails the series once every page is in.
    Result<std::size_t> finish();

private:
    Status take_row(JsonNode row, std::size_t page_start);
    Status cut_rows(std::size_t count);
    Status emit(std::string_view piece);

    MetricPointRender render_;
    QueryBytesSink sink_;
    QueryBytesCut cut_;
    JsonMetricsPager rows_;
    HeldOutput out_;
    std::size_t points_ = 0;
    // The rows before the page being read, and where the output stood at
    // its first point.
    std::optional<std::pair<std::size_t, std::uint64_t>> page_mark_;
    std::optional<std::size_t> non_object_;  // the first row that was none
};

// The points of one metric of one run at `resolution` ("raw" or "bucketed",
// as parse_resolution gives it) into `pager`, page by page.
boost::asio::awaitable<Status> query_metric_points(const ReadApiClient& client, std::string run_id,
                                                   std::string metric, std::string resolution,
                                                   std::optional<std::uint64_t> after_step,
                                                   std::optional<std::uint64_t> limit, MetricPointPager& pager);

}  // namespace velmora
