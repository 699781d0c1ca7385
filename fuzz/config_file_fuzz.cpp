// Feeds arbitrary text to the configuration file readers (TOML). What the
// edit view accepts must write back in the fixed layout and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_file.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)deserialize_file_config(text);
    (void)find_host_api_key(text, "localhost");
    (void)find_host_api_key(text, "example.com");
    if (auto stored = deserialize_stored_config(text)) {
        auto written = serialize_stored_config(*stored);
        if (written) {
            auto again = deserialize_stored_config(*written);
            if (!again) std::abort();
            if (again->hosts.size() != stored->hosts.size()) std::abort();
        }
    }
    return 0;
}
