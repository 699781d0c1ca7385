// Feeds arbitrary text to the run.json reader. Errors are the expected
// outcome; a crash, a hang or a sanitizer report is a bug. A manifest that
// reads must read the same way twice (no hidden state), and W&B's values
// in it, read in place, must be laid out byte for byte as the JSON
// library's tree of the same text lays them out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json_read.hpp"
#include "basics/text.hpp"
#include "import_wandb/run_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = read_run_manifest(text);
    auto again = read_run_manifest(text);
    if (first.ok() != again.ok()) std::abort();
    if (!first.ok() && first.error().display() != again.error().display()) std::abort();
    if (!first.ok() || !is_valid_utf8(text)) return 0;
    auto values = read_run_manifest_values(std::string(text));
    if (!values.ok()) std::abort();
    auto tree = parse_json(text, JsonSource::Own);
    if (!tree.ok()) std::abort();
    const bool object = tree->is_object();
    const Json& config = object ? (*tree)["config"] : (*tree)[13];
    const Json& summary = object ? (*tree)["summary"] : (*tree)[14];
    const Json& system = object ? (*tree)["system"] : (*tree)[16];
    if (values->config.dump(0) != json_compact(config)) std::abort();
    if (values->summary.dump(0) != json_compact(summary)) std::abort();
    if (values->system.dump(0) != json_compact(system)) std::abort();
    if (values->manifest.name != first->name || values->manifest.tags != first->tags) std::abort();
    return 0;
}
