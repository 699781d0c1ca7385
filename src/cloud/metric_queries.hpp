#pragma once
// The metric side of the read API: the metrics query with its continuation
// paging, a run's metrics summary, the choice of resolution and the decoding
// of one metric's series. File formats are rendered by the service and come
// back byte for byte.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/read_api.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"
#include "common/seen_tokens.hpp"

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
// Takes each row of a JSON query, in order, as a tree; the system's error
// as it is.
using QueryRowSink = std::function<Status(Json row)>;
// Drops the rows taken after the first `count` (the rows of a page that
// failed, or that a later member of the same page replaced).
using QueryRowCut = std::function<void(std::size_t count)>;

// Gathers the rows of a JSON query page by page into the text of one
// {"data": [...], "count": N} document, or hands them on one by one as
// trees, and refuses paging that would never end. Each page is read from
// the file it was received in and its rows are written out as they are
// read, never held as a page or a tree: memory holds a row at a time,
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

    // Nothing when the page must be read again as trees.
    std::optional<Result<std::optional<std::string>>> read_page(int fd, bool trees);
    Result<std::optional<std::string>> next_token(std::size_t page_rows, const std::optional<std::string>& token);
    // After each row: hands the text on once enough has gathered.
    Status row_done();
    Status hand_on();
    // Forgets the rows of the page being read.
    Status restart_page();

    JsonLayout layout_;
    QueryBytesSink sink_;
    QueryBytesCut cut_;
    QueryRowSink rows_;  // set: rows are handed on as trees, not as text
    QueryRowCut rows_cut_;
    std::string text_;          // written, not yet handed to the sink
    std::uint64_t handed_ = 0;  // bytes handed to the sink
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

// The summary entry of one run (any JSON value).
boost::asio::awaitable<Result<Json>> get_metric_summary(const ReadApiClient& client, std::string run_id);
Result<Json> pick_run_summary(const Json& reply, std::string_view run_id);

// The first of query_current_step, queryCurrentStep, current_step and
// currentStep holding a non-negative integer.
Result<std::uint64_t> current_step_from_run(const Json& summary);

// "raw" or "bucketed"; "auto" (or nothing) decides by the run's current step.
boost::asio::awaitable<Result<std::string>> parse_resolution(const ReadApiClient& client, std::string run_id,
                                                             std::optional<std::string> resolution);

// {"metric", "resolution", "datapoints"} of one metric of one run.
boost::asio::awaitable<Result<Json>> get_metric_series(const ReadApiClient& client, std::string run_id,
                                                       std::string metric, std::optional<std::string> resolution,
                                                       std::optional<std::uint64_t> after_step,
                                                       std::optional<std::uint64_t> limit);
Result<Json> decode_metrics_query_rows(const Json& reply, std::string_view metric, std::string_view resolution);

}  // namespace velmora
