#pragma once
// What the `get` subcommands print, as pure functions of the reply: the text
// for standard output (data) and for standard error (notices). Members the
// replies name in snake case or camel case are found under both; a member
// that is missing or of another kind falls back, and a reply of an
// unexpected shape is shown whole as pretty JSON.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"

namespace velmora {

struct Printed {
    std::string out;  // standard output
    std::string err;  // standard error
};

// Pretty JSON with a two-space indent and one trailing newline.
std::string pretty_json_line(const Json& value);

// The reply's "data" array, else the reply itself when it is an array.
const Json* json_data_array(const Json& reply);
// The text under the first key present, when that value is a string.
std::optional<std::string> first_str_field(const Json& object, std::initializer_list<const char*> keys);
// The first value, in key order, that is a non-negative integer.
std::optional<std::uint64_t> first_int_field(const Json& object, std::initializer_list<const char*> keys);
// The string elements of the first key holding an array.
std::optional<std::vector<std::string>> first_array_field(const Json& object, std::initializer_list<const char*> keys);

// The state of a run: from its stop event, else from its liveness.
std::string describe_run_stop(const Json& run);
// "  loss: last=0.5 min=0.1 count=3", or "  loss" when there is nothing to show.
std::string format_summary_stats(std::string_view name, const Json* latest, const Json* stats);
// At most max characters (Unicode scalars); a longer text ends in "…".
std::string truncate_display_text(std::string_view text, std::size_t max);
// Quoted for a POSIX shell: always in single quotes.
std::string shell_quote(std::string_view text);

Printed render_projects(const Json& reply);
Printed render_project(const Json& reply, std::string_view name);
Printed render_runs(const Json& reply);
Printed render_run(const Json& reply, std::string_view run_id);
Printed render_files(const Json& reply, std::string_view run_id);
Printed render_media(const Json& reply, std::string_view run_id);
Printed render_assets(const Json& reply);
Printed render_metric_summary(const Json& entry, std::string_view run_id);
// The series of `get metric` as a table; `name` as typed by the user.
Printed render_metric_series(const Json& series, std::string_view name);

}  // namespace velmora
