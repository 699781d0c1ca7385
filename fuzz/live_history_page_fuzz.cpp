// Feeds arbitrary JSON, as the `data` of a W&B HistoryPage reply, to the
// live-history page reader, then its rows to the point and caption readers
// the import job runs on them. Errors are expected; crashes and sanitizer
// reports are bugs. Each row, read in place, is taken or refused as the JSON
// library's parser takes or refuses its text, with its words, and is laid
// out again as the library lays out its tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "import_job/history_transfer.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/media.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = JsonView::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!doc.ok()) return 0;
    auto rows = decode_live_history_page(doc->root());
    const JsonNode history = doc->root().find("project").find("run").find("history");
    if (history.is_array()) {
        // The rows the reader took, one by one against the library's reading,
        // up to the first it refused.
        std::size_t i = 0;
        bool all_taken = true;
        for (JsonNode element : history.elements()) {
            all_taken = false;
            if (!element.is_string()) break;
            const std::string text = element.str();
            auto library = parse_json(text);
            // Where the library stops at a NUL byte, the in-place reader
            // reads on: no verdict to hold it to.
            if (text.find('\0') != std::string::npos) break;
            if (!library.ok()) {
                if (rows.ok()) std::abort();
                const std::string said = rows.error().display();
                if (said != "Failed to decode W&B history row JSON: " + library.error().display()) std::abort();
                break;
            }
            if (rows.ok() && rows->view(i).root().dump(0) != json_compact(*library)) std::abort();
            ++i;
            all_taken = true;
        }
        if (all_taken && !rows.ok()) std::abort();
    }
    if (!rows.ok()) return 0;
    HistoryMediaIndex index;
    merge_history_media_entries(index, index_media_captions(*rows));
    (void)history_rows_to_points("run", *rows);
    return 0;
}
