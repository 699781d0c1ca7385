// Feeds arbitrary JSON to the readers of W&B history rows (points and media
// captions), each element of an array a row read in place. Errors are
// expected; crashes and sanitizer reports are bugs. The rows read in place
// give the points the JSON library's tree of the same text gives: the same
// members in the same order, the same doubles bit for bit, and each row laid
// out again is the library's compact text of it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_walk.hpp"
#include "import_wandb/media.hpp"

using namespace velmora;

namespace {

struct Scalar {
    std::string metric;
    std::int64_t step;
    double value;
};

// The points the rows give, read from the library's tree; none once a row
// is not an object (the reader fails there).
std::vector<Scalar> library_scalars(const Json& rows, bool& refused) {
    std::vector<Scalar> out;
    for (const Json& row : rows) {
        if (!row.is_object()) {
            refused = true;
            return out;
        }
        auto at = row.find("_step");
        if (at == row.end() || !at->is_number()) continue;
        const std::int64_t step = history::saturating_i64(at->get<double>());
        if (step < 0) continue;
        for (auto it = row.begin(); it != row.end(); ++it)
            if (!history::is_bookkeeping(it.key()) && it.value().is_number())
                out.push_back({it.key(), step, it.value().get<double>()});
    }
    return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto page = JsonView::parse(text);
    auto tree = parse_json(text);
    if (text.find('\0') == std::string::npos && page.ok() != tree.ok()) std::abort();
    if (!page.ok() || !page->root().is_array()) return 0;
    HistoryRows rows;
    for (JsonNode element : page->root().elements())
        if (!rows.add(element.dump(0)).ok()) std::abort();  // laid out from a value it read
    auto points = history_rows_to_points("run", rows);
    (void)index_media_captions(rows);
    if (!tree.ok()) return 0;
    std::size_t i = 0;
    for (const Json& row : *tree) {
        if (rows.text(i++) != json_compact(row)) std::abort();
    }
    bool refused = false;
    const std::vector<Scalar> want = library_scalars(*tree, refused);
    if (refused && points.ok()) std::abort();
    if (!points.ok()) return 0;  // a histogram's own failure, or the row above
    if (points->scalars.size() != want.size()) std::abort();
    for (std::size_t k = 0; k < want.size(); ++k) {
        const ScalarPoint& got = points->scalars[k];
        if (got.metric != want[k].metric || got.step != std::uint64_t(want[k].step) ||
            !same_bits(got.value, want[k].value))
            std::abort();
    }
    return 0;
}
