// Feeds arbitrary bytes to the run config's text road as an imported run's
// config (W&B's reply form), an export folder's and one as it is: taken or
// refused as the JSON library takes or refuses the same bytes, and where
// taken, the text that goes up is byte for byte the library's tree of it
// flattened, stripped of W&B's keys, sanitised and written compact, with the
// warning due exactly where the tree's sanitiser changed something. The
// metric definitions written as text are the library's tree of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/run_config.hpp"
#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/upload_stages.hpp"
#include "../tests/support/config_tree_road.hpp"
#include "../tests/support/metric_definitions_tree_road.hpp"

using namespace velmora;

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

void same(const UploadConfig& got, const testing::TreeConfig& want) {
    require(got.text == want.text);
    require(got.changed == want.changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto view = JsonView::parse(text);
    auto tree = parse_json(text);
    require(view.ok() == tree.ok());
    if (!view.ok()) return 0;
    const JsonNode root = view->root();
    same(sanitize_config(root), testing::tree_config(text, false, false));
    same(wandb_config_for_upload(root, WandbConfigForm::Plain), testing::tree_config(text, false, true));
    same(wandb_config_for_upload(root, WandbConfigForm::Wrapped), testing::tree_config(text, true, true));
    same(sanitize_config(*tree), testing::tree_config(text, false, false));

    // The definitions of the flattened tree, read as the import reads them.
    auto flat = JsonView::parse(flatten_wandb_config(text));
    require(flat.ok());
    auto wrapped = testing::metric_definitions_text(root, WandbConfigForm::Wrapped);
    auto plain = testing::metric_definitions_text(flat->root());
    require(wrapped.ok() && plain.ok());  // an input this short cannot reach the bound
    require(*wrapped == *plain);
    // Each form's text is the library's tree of the same definitions, written
    // compact.
    auto compact = [](const std::optional<Json>& defs) { return defs ? std::optional(json_compact(*defs)) : std::nullopt; };
    require(*wrapped == compact(testing::tree_metric_definitions(*tree, true)));
    auto as_is = testing::metric_definitions_text(root);
    require(as_is.ok() && *as_is == compact(testing::tree_metric_definitions(*tree, false)));
    return 0;
}
