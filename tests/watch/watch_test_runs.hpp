#pragma once
// Small run records for the watch tests.

#include <deque>
#include <string>

#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "watch/agent_run.hpp"

namespace velmora::testing {

// A JSON text the test knows to be well formed.
inline Json parse(const std::string& text) { return *parse_json(text); }

inline constexpr std::uint64_t kNow = 1'800'000'000'000;

inline AgentRun running_run(std::string id, std::uint64_t updated = kNow - 1000) {
    AgentRun r;
    r.external_id = std::move(id);
    r.name = "n";
    r.reporter_liveness = ReporterLiveness::Fresh;
    r.python_liveness = PythonLiveness::Unknown;
    r.started_at = kNow - 100000;
    r.updated_at = updated;
    r.project_id = "p";
    return r;
}

// A value read in place from its text, as the message reader hands it on;
// its view lives as long as the test program.
inline JsonNode in_place(const Json& value) {
    static std::deque<JsonView> views;
    views.push_back(std::move(*JsonView::parse(json_compact(value))));
    return views.back().root();
}

inline RunStop stop_of(std::string kind, Json payload) { return run_stop_of(std::move(kind), kNow - 10, in_place(payload)); }

}  // namespace velmora::testing
