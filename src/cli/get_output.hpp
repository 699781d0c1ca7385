#pragma once
// What the `get` subcommands print, as pure functions of the reply: the text
// for standard output (data) and for standard error (notices). Members the
// replies name in snake case or camel case are found under both; a member
// that is missing or of another kind falls back, and a reply of an
// unexpected shape is shown whole as pretty JSON.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/metric_queries.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// Where a listing's standard output goes while it is made. A listing can
// be far larger than its reply (a value every row quotes, a pretty form
// nested deep), so the printer hands it on in pieces as it grows; without
// one the text is kept whole.
using PrintedEmit = std::function<Status(std::string_view)>;

struct Printed {
    std::string out = {};  // standard output not yet handed on
    std::string err = {};  // standard error
    PrintedEmit emit = {};
    Status handed = ok_status();  // the first hand-over that failed

    // Hands `out` on once it holds a chunk (kJsonChunkBytes); false once a
    // hand-over failed, when nothing more is worth making.
    bool spill_if_full();
};

// The reply's "data" array, else the reply itself when it is an array.
JsonNode json_data_array(JsonNode reply);
// The text under the first key present, when that value is a string.
std::optional<std::string> first_str_field(JsonNode object, std::initializer_list<const char*> keys);
// The first value, in key order, that is a non-negative integer.
std::optional<std::uint64_t> first_int_field(JsonNode object, std::initializer_list<const char*> keys);
// The string elements of the first key holding an array.
std::optional<std::vector<std::string>> first_array_field(JsonNode object, std::initializer_list<const char*> keys);

// The state of a run: from its stop event, else from its liveness.
std::string describe_run_stop(JsonNode run);
// "  loss: last=0.5 min=0.1 count=3", or "  loss" when there is nothing to show.
std::string format_summary_stats(std::string_view name, JsonNode latest, JsonNode stats);
// At most max characters (Unicode scalars); a longer text ends in "…".
std::string truncate_display_text(std::string_view text, std::size_t max);
// Quoted for a POSIX shell: always in single quotes.
std::string shell_quote(std::string_view text);

// Each listing: its rows, or the reply whole as pretty JSON and a newline
// when it is of another shape; the text is handed to `emit` as it grows and
// what is left of it stays in `out`. The read API's replies are read in
// place (a view), never built into a tree.
Printed render_projects(JsonNode reply, const PrintedEmit& emit = {});
Printed render_project(JsonNode reply, std::string_view name, const PrintedEmit& emit = {});
Printed render_runs(JsonNode reply, const PrintedEmit& emit = {});
Printed render_run(JsonNode reply, std::string_view run_id, const PrintedEmit& emit = {});
Printed render_files(JsonNode reply, std::string_view run_id, const PrintedEmit& emit = {});
Printed render_media(JsonNode reply, std::string_view run_id, const PrintedEmit& emit = {});
Printed render_assets(JsonNode reply, const PrintedEmit& emit = {});
Printed render_metric_summary(JsonNode entry, std::string_view run_id, const PrintedEmit& emit = {});

// The series of `get metric` as a table, made as its points come: the head
// (`name` as typed by the user), a line a point, and the count of points
// for standard error.
std::string metric_series_head(std::string_view name, std::string_view resolution);
std::string metric_point_line(const MetricPoint& point);
std::string metric_series_count(std::size_t count);
// The same as JSON, as the JSON writer lays out the series' {"metric",
// "resolution", "datapoints"} object with a two-space indent, without a
// line break at its end.
std::string metric_series_json_head(std::string_view name, std::string_view resolution);
Status metric_point_json(const MetricPoint& point, std::size_t index, const PrintedEmit& emit);
std::string metric_series_json_tail(std::size_t count);

}  // namespace velmora
