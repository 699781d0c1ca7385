// Feeds arbitrary bytes, cut at NUL bytes into pages, to the reader of
// `get metric`'s series: each row is read in place and its points laid out
// as JSON and as a table as the pages come. Where every page is taken, the
// JSON must be the JSON writer's document of the tree the library makes of
// the same pages, byte for byte; where a page fails, nothing of it may stay.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/get_output.hpp"
#include "cloud/metric_queries.hpp"
#include "json/json_read.hpp"
#include "files/temp_file.hpp"

using namespace velmora;

namespace {

struct Taken {
    std::string out;
    std::vector<std::size_t> after_page;  // the output's length after each page taken
    std::optional<std::size_t> count;     // once the series is complete
};

Taken take(const std::vector<std::string_view>& pages, bool table) {
    Taken t;
    MetricPointRender render = metric_point_json;
    if (table) {
        render = [](const MetricPoint& p, std::size_t, const PrintedEmit& emit) { return emit(metric_point_line(p)); };
    }
    MetricPointPager pager(
        table ? metric_series_head("m", "raw") : metric_series_json_head("m", "raw"), std::move(render),
        [&t](std::string_view piece) {
            t.out.append(piece);
            return ok_status();
        },
        [&t](std::uint64_t size) {
            if (size > t.out.size()) std::abort();
            t.out.resize(std::size_t(size));
            return ok_status();
        });
    for (std::string_view page : pages) {
        auto file = TempFile::create();
        if (!file || !file->append(page)) std::abort();
        auto next = pager.take_page(file->fd());
        if (!next) return t;
        t.after_page.push_back(t.out.size());
        if (!*next) break;
    }
    if (auto count = pager.finish()) t.count = *count;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pages;
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t cut = std::min(text.find('\0', from), text.size());
        pages.push_back(text.substr(from, cut - from));
        from = cut + 1;
    }
    const Taken json = take(pages, false);
    const Taken table = take(pages, true);
    // Both read the same pages alike.
    if (json.after_page.size() != table.after_page.size() || json.count != table.count) std::abort();
    // A page that fails leaves the output as the pages before it made it.
    // (Before the first page is taken the head may not have been handed on.)
    const std::size_t head = metric_series_json_head("m", "raw").size();
    const std::size_t taken = json.after_page.empty() ? 0 : json.after_page.back();
    if (json.out.size() != taken && !(json.after_page.empty() && json.out.size() == head)) std::abort();
    if (!json.count) return 0;

    Json points = Json::array();
    for (std::size_t i = 0; i < json.after_page.size(); ++i) {
        auto page = parse_json(pages[i]);
        if (!page) std::abort();
        for (const Json& row : (*page)["data"]) {
            if (!row.is_object()) std::abort();  // fails the series
            Json point = Json::object();
            for (const char* name : MetricPoint::kNames) {
                if (row.contains(name)) point[name] = row[name];
            }
            points.push_back(std::move(point));
        }
    }
    if (points.size() != *json.count) std::abort();
    Json series = Json::object();
    series["metric"] = "m";
    series["resolution"] = "raw";
    series["datapoints"] = std::move(points);
    if (json.out + metric_series_json_tail(*json.count) != json_pretty(series)) std::abort();
    return 0;
}
