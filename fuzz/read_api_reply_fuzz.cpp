// Feeds arbitrary bytes to everything that reads a reply of the read
// services: the JSON decoder, every listing, the summary and series
// decoders, and the pager (the input cut at NUL bytes into pages). The
// pager must answer alike for pages read as text and as trees, and its
// document must read back as {"data": [...], "count": N}.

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

    // The pages read as text and read as trees: the same answers and the
    // same document, in both layouts.
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::PrettyLine}) {
        JsonMetricsPager pager(layout), trees(layout);
        std::size_t from = 0;
        bool done = false;
        while (!done && from <= text.size()) {
            std::size_t cut = text.find('\0', from);
            std::string_view page =
                text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
            from = cut == std::string_view::npos ? text.size() + 1 : cut + 1;
            auto next = pager.take_page_text(page);
            auto value = decode_read_api_reply(page);
            auto expected = value ? trees.take_page(*value) : Result<std::optional<std::string>>(value.error());
            if (next.ok() != expected.ok()) std::abort();
            if (!next) {
                if (next.error().display() != expected.error().display()) std::abort();
                return 0;
            }
            if (*next != *expected) std::abort();
            done = !next->has_value();
        }
        if (pager.row_count() != trees.row_count()) std::abort();
        const std::size_t rows = pager.row_count();
        std::string payload = pager.finish();
        if (payload != trees.finish()) std::abort();
        auto again = parse_json(payload);
        if (!again || !again->is_object() || (*again)["count"] != rows) std::abort();
        if (!(*again)["data"].is_array() || (*again)["data"].size() != rows) std::abort();
    }
    return 0;
}
