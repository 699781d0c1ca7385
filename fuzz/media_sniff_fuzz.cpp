// Feeds arbitrary bytes to the media sniffers: they read fixed offsets of
// untrusted files, so every length and marker chain must stay in bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import_wandb/media_sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)velmora::sniff_image_size(bytes);
    (void)velmora::sniff_audio_sample_rate(bytes, size);
    (void)velmora::sniff_audio_sample_rate(bytes, size / 2);
    return 0;
}
