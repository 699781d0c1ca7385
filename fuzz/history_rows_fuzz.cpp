// Feeds arbitrary JSON to the readers of W&B history rows (points and media
// captions). Errors are expected; crashes and sanitizer reports are bugs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = velmora::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc.ok() || !doc->is_array()) return 0;
    std::vector<velmora::Json> rows(doc->begin(), doc->end());
    (void)velmora::history_rows_to_points("run", rows);
    (void)velmora::index_media_captions(rows);
    return 0;
}
