/*
 * Recognises a format by its magic bytes and reads the wanted fields at the offsets it fixes, or
 * after a short search. The byte readers at the top check no bounds, so the buffer's length is
 * tested before they are called. The audio probe works in two passes: it settles the sample rate
 * first, because the FLAC duration divides by it, then fills in channels and duration as far as
 * the bytes reach.
 */
#include "import_wandb/media_sniff.hpp"

#include <algorithm>

namespace velmora {

namespace {

std::uint8_t u8(std::string_view b, size_t i) { return static_cast<std::uint8_t>(b[i]); }
std::uint16_t le16(std::string_view b, size_t i) { return std::uint16_t(u8(b, i) | (u8(b, i + 1) << 8)); }
std::uint16_t be16(std::string_view b, size_t i) { return std::uint16_t((u8(b, i) << 8) | u8(b, i + 1)); }
// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit an
// int.
std::uint32_t le32(std::string_view b, size_t i) {
    return std::uint32_t(u8(b, i)) | std::uint32_t(u8(b, i + 1)) << 8 | std::uint32_t(u8(b, i + 2)) << 16 |
           std::uint32_t(u8(b, i + 3)) << 24;
}
std::uint32_t be32(std::string_view b, size_t i) {
    return std::uint32_t(u8(b, i)) << 24 | std::uint32_t(u8(b, i + 1)) << 16 | std::uint32_t(u8(b, i + 2)) << 8 |
           std::uint32_t(u8(b, i + 3));
}
bool at(std::string_view b, size_t i, std::string_view tag) { return b.size() >= i + tag.size() && b.substr(i, tag.size()) == tag; }

bool is_wav(std::string_view b, size_t min) { return b.size() >= min && at(b, 0, "RIFF") && at(b, 8, "WAVE"); }

// Position of the Vorbis identification header, if any.
std::optional<size_t> vorbis_header(std::string_view b) {
    static constexpr std::string_view kId("\x01vorbis", 7);
    size_t k = b.find(kId);
    if (k == std::string_view::npos) return std::nullopt;
    return k;
}

std::optional<ImageSize> jpeg_size(std::string_view b) {
    size_t i = 2;
    while (i + 8 < b.size()) {
        if (u8(b, i) != 0xFF) {
            ++i;
            continue;
        }
        std::uint8_t m = u8(b, i + 1);
        // C4, C8 and CC lie in the start-of-frame range but carry no frame size. A frame stores
        // its height before its width.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return ImageSize{be16(b, i + 7), be16(b, i + 5)};
        if (i + 3 >= b.size()) break;
        // The segment length counts its own two bytes but not the marker's: FF E0 00 10 at 2 leads
        // to 2 + 2 + 16 = 20.
        i = i + 2 + be16(b, i + 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageSize> sniff_image_size(std::string_view b) {
    if (b.size() < 3) return std::nullopt;
    if (b.size() >= 25 && at(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageSize{be32(b, 16), be32(b, 20)};
    if (b.size() >= 11 && u8(b, 0) == 0xFF && u8(b, 1) == 0xD8) {
        if (auto s = jpeg_size(b)) return s;
    }
    if (b.size() >= 31 && at(b, 0, "RIFF") && at(b, 8, "WEBP")) {
        if (at(b, 12, "VP8L")) {
            // Width and height take 14 bits each and are stored less one: 640 pixels is held as
            // 639.
            std::uint32_t v = le32(b, 21);
            return ImageSize{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
        }
        if (at(b, 12, "VP8 ")) return ImageSize{std::uint32_t(le16(b, 26) & 0x3FFF), std::uint32_t(le16(b, 28) & 0x3FFF)};
    }
    return std::nullopt;
}

AudioProbe sniff_audio_sample_rate(std::string_view b, std::uint64_t total_size) {
    AudioProbe p;
    if (b.size() < 4) return p;
    // The sample rate first.
    if (is_wav(b, 28)) {
        p.sample_rate = le32(b, 24);
    } else {
        if (b.size() >= 22 && at(b, 0, "fLaC")) {
            // The rate is 20 bits across three bytes: 0A C4 4x gives 40960 + 3136 + 4 = 44100.
            std::uint32_t rate = std::uint32_t(u8(b, 18)) << 12 | std::uint32_t(u8(b, 19)) << 4 | (u8(b, 20) >> 4);
            if (rate != 0) p.sample_rate = rate;
        }
        if (!p.sample_rate && b.size() >= 7 && at(b, 0, "OggS")) {
            auto k = vorbis_header(b);
            // Seven identifier bytes and a four-byte version come first, so a header at 28 has its
            // channel count at 39 and its rate from 40.
            if (k && *k + 16 <= b.size()) p.sample_rate = le32(b, *k + 12);
        }
        if (!p.sample_rate && b.size() >= 5) {
            static constexpr std::uint32_t kRates[4][3] = {
                {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
            size_t end = std::min<size_t>(b.size(), 8192) - 4;
            for (size_t i = 0; i <= end; ++i) {
                // A frame header opens with eleven set bits. FF FB 90 gives v = 3 and r = 0, so
                // 44100; reserved values are passed over and the scan goes on.
                if (u8(b, i) != 0xFF || u8(b, i + 1) < 0xE0) continue;
                unsigned v = (u8(b, i + 1) >> 3) & 3;
                unsigned r = (u8(b, i + 2) >> 2) & 3;
                if (v == 1 || r == 3) continue;
                p.sample_rate = kRates[v][r];
                break;
            }
        }
    }
    // Then channels and duration.
    if (is_wav(b, 44)) {
        std::uint16_t channels = le16(b, 22);
        p.channels = channels;
        std::uint32_t rate = le32(b, 24);
        std::uint16_t bits = le16(b, 34);
        if (channels != 0 && rate != 0 && bits != 0) {
            // 44100 Hz, two channels and 16 bits make 176400 bytes a second, so a file of 176444
            // bytes lasts 1 second.
            double byte_rate = double(rate) * double(channels) * double(bits) * 0.125;
            if (byte_rate > 0) {
                double data = total_size > 44 ? double(total_size - 44) : 0.0;
                p.duration_seconds = data / byte_rate;
            }
        }
    } else if (b.size() >= 26 && at(b, 0, "fLaC")) {
        p.channels = std::uint16_t(((u8(b, 20) >> 1) & 7) + 1);
        // The 36-bit sample count is zero when unknown, which leaves the duration absent.
        std::uint64_t total = (std::uint64_t(u8(b, 21) & 0x0F) << 32) | be32(b, 22);
        if (p.sample_rate && *p.sample_rate != 0 && total != 0) p.duration_seconds = double(total) / double(*p.sample_rate);
    } else if (b.size() >= 7 && at(b, 0, "OggS")) {
        auto k = vorbis_header(b);
        if (k && *k + 12 <= b.size()) p.channels = u8(b, *k + 11);
    }
    return p;
}

}  // namespace velmora
