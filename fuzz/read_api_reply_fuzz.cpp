// Feeds arbitrary bytes to everything that reads a reply of the read
// services: the JSON decoder, every listing, the summary and series
// decoders, and the pager (the input cut at NUL bytes into pages). The
// pager's result must read back as {"data": [...], "count": N}.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/get_output.hpp"
#include "cloud/metric_queries.hpp"
#include "common/json_read.hpp"

using namespace velmora;

namespace {

void render_all(const Json& v) {
    (void)render_projects(v);
    (void)render_project(v, "p");
    (void)render_runs(v);
    (void)render_run(v, "r");
    (void)render_files(v, "r");
    (void)render_media(v, "r");
    (void)render_assets(v);
    (void)render_metric_summary(v, "r");
    (void)render_metric_series(v, "m");
    (void)describe_run_stop(v);
    if (auto entry = pick_run_summary(v, "r1")) {
        (void)current_step_from_run(*entry);
        (void)render_metric_summary(*entry, "r1");
    }
    if (auto series = decode_metrics_query_rows(v, "m", "raw")) (void)render_metric_series(*series, "m");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto reply = decode_read_api_reply(text)) render_all(*reply);

    JsonMetricsPager pager;
    std::size_t from = 0;
    bool done = false;
    while (!done && from <= text.size()) {
        std::size_t cut = text.find('\0', from);
        std::string_view page = text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
        from = cut == std::string_view::npos ? text.size() + 1 : cut + 1;
        auto value = parse_json(page);
        if (!value) return 0;
        auto next = pager.take_page(std::move(*value));
        if (!next) return 0;
        done = !next->has_value();
    }
    auto payload = pager.finish();
    if (!payload) return 0;
    auto again = parse_json(*payload);
    if (!again || !again->is_object() || (*again)["count"] != pager.row_count()) std::abort();
    if (!(*again)["data"].is_array() || (*again)["data"].size() != pager.row_count()) std::abort();
    return 0;
}
