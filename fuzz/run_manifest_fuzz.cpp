// Feeds arbitrary text to the run.json reader. Errors are the expected
// outcome; a crash, a hang or a sanitizer report is a bug. A manifest that
// reads must read the same way twice (no hidden state).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import_wandb/run_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = velmora::read_run_manifest(text);
    auto again = velmora::read_run_manifest(text);
    if (first.ok() != again.ok()) std::abort();
    if (!first.ok() && first.error().display() != again.error().display()) std::abort();
    return 0;
}
