// Feeds arbitrary JSON, as the `data` of a W&B HistoryPage reply, to the
// live-history page reader, then its rows to the point and caption readers
// the import job runs on them. Errors are expected; crashes and sanitizer
// reports are bugs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <string>

#include "common/json_view.hpp"
#include "import_job/history_transfer.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = velmora::JsonView::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!doc.ok()) return 0;
    auto rows = velmora::decode_live_history_page(doc->root());
    if (!rows.ok()) return 0;
    velmora::HistoryMediaIndex index;
    velmora::merge_history_media_entries(index, velmora::index_media_captions(*rows));
    (void)velmora::history_rows_to_points("run", *rows);
    return 0;
}
