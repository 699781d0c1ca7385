#pragma once
// Basic properties of media files read from their leading bytes, without
// decoding: pixel size of PNG, JPEG and WebP images; sample rate, channels
// and duration of WAV, FLAC, Ogg Vorbis and MPEG audio. Pure functions:
// no allocation, no I/O, no errors; what cannot be read is absent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AudioProbe {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<double> duration_seconds;
};

std::optional<ImageSize> sniff_image_size(std::string_view bytes);
// `total_size` is the whole file's size (the buffer may be its head).
AudioProbe sniff_audio_sample_rate(std::string_view bytes, std::uint64_t total_size);

}  // namespace velmora
