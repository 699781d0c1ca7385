// Media references in history, manifest media, audio files, and what the
// bytes of a media file tell.

#include <algorithm>

#include <gtest/gtest.h>

#include "files/held_folder.hpp"
#include "formats/parquet_reader.hpp"
#include "import_wandb/audio.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/media_sniff.hpp"
#include "import_wandb/history_parts.hpp"
#include "support/file_source.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

std::vector<HistoryPart> media_history() { return testing::history_parts({testing::history_fixture("media_history.parquet")}); }

TEST(MediaIndex, LatestReferencePerPath) {
    auto index = extract_media_entries(media_history());
    ASSERT_TRUE(index.ok()) << index.error().display();
    // img_0 at steps 0 and 2; img_1 at steps 1 and 3, the later without caption.
    ASSERT_TRUE(index->count("media/images/img_0.png"));
    const MediaRef& a = index->at("media/images/img_0.png");
    EXPECT_EQ(a.history_key, "samples");
    EXPECT_EQ(a.step, 2);
    EXPECT_EQ(a.caption, "cap 2");
    EXPECT_EQ(a.timestamp, 1700000002.0);
    const MediaRef& b = index->at("media/images/img_1.png");
    EXPECT_EQ(b.step, 3);
    EXPECT_FALSE(b.caption);
    EXPECT_EQ(index->at("media/audio/clip.wav").history_key, "speech");
    EXPECT_EQ(index->at("../escape.wav").step, 3);  // indexed as written; never read from here
    EXPECT_FALSE(index->count("media/images/x.png"));  // path and size only: no media column
    auto source = testing::open_file_source(media_history()[0].path);
    ASSERT_TRUE(source.ok()) << source.error().display();
    auto job = extract_job_media_entries(media_history()[0].path, *source);
    ASSERT_TRUE(job.ok()) << job.error().display();
    EXPECT_EQ(job->size(), index->size());
}

TEST(MediaIndex, JsonRows) {
    const char* texts[] = {
        R"({"_step": 3, "img": {"path": "media/a.png", "caption": "three"}})",
        R"({"_step": 7, "img": {"path": "media/a.png", "caption": "seven"}, "other": {"path": "images/x.png"}})",
        R"({"_step": 5, "img": {"path": "media/a.png", "caption": "five"}})",
        R"({"_step": 7, "second": {"path": "media/a.png"}})",
        R"({"_step": -4, "img": {"path": "media/b.png"}})",
        R"({"_step": 2.7, "_timestamp": 12.5, "img": {"path": "media/", "caption": 3}})",
        R"([1])",
        R"({"_step": "1", "img": {"path": "media/c.png"}})",
    };
    HistoryRows rows;
    for (const char* text : texts) ASSERT_TRUE(rows.add(text).ok()) << text;
    auto index = index_media_captions(rows);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("media/a.png").step, 7);
    EXPECT_EQ(index.at("media/a.png").caption, "seven");
    EXPECT_EQ(index.at("media/a.png").history_key, "img");
    EXPECT_EQ(index.at("media/").step, 2);
    EXPECT_EQ(index.at("media/").timestamp, 12.5);
    EXPECT_FALSE(index.at("media/").caption);
}

class MediaFolderTest : public testing::FolderTest {};

TEST_F(MediaFolderTest, ManifestMediaKindsKeysAndPositions) {
    fs::path run = mkdir("p/r");
    for (const char* f : {"media/audio/clip.wav", "media/images/Photo.FLAC", "media/images", "media/video/a.mp4",
                          "Media/images/a.png", "media/images/a.png"})
        write(fs::path("p/r") / f, "x");
    write("p/notes.png", "x");
    write("outside.png", "secret");
    fs::create_symlink(dir_ / "outside.png", run / "media/images/link.png");
    MediaRefIndex index;
    index["media/images/a.png"] = MediaRef{"samples", "cap", 4, 1.0};
    auto entries = classify_manifest_media(
        *HeldFolder::open(run),
        {"media/audio/clip.wav", "../notes.png", "/etc/passwd", "media/missing.png", "media/images/Photo.FLAC",
         "media/images/link.png", "media/images", "media/video/a.mp4", "Media/images/a.png", "media/images/a.png"},
        index);
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(e.kind + " " + e.key);
    EXPECT_EQ(got, (std::vector<std::string>{"audio clip.wav", "audio Photo.FLAC", "image images", "image video/a.mp4",
                                             "image Media/images/a.png", "image a.png"}));
    EXPECT_EQ(entries[0].path, run / "media/audio/clip.wav");
    EXPECT_FALSE(entries[0].step);
    EXPECT_EQ(entries[5].step, 4);
    EXPECT_EQ(entries[5].caption, "cap");

    // Applying an index: matched by the path below the run folder.
    index["media/audio/clip.wav"] = MediaRef{"speech", std::nullopt, 9, 0.0};
    entries[1].caption = "kept";
    entries[0].caption = "dropped";
    MediaEntry outside{"image", "x", dir_ / "outside.png", std::nullopt, "mine", {}, {}};
    entries.push_back(outside);
    auto applied = apply_media_ref_index(entries, run, index);
    ASSERT_EQ(applied.size(), entries.size());
    EXPECT_EQ(applied[0].step, 9);
    EXPECT_FALSE(applied[0].caption);
    EXPECT_EQ(applied[1].caption, "kept");
    EXPECT_EQ(applied.back().caption, "mine");
}

TEST_F(MediaFolderTest, AudioEntriesFromHistory) {
    fs::path run = mkdir("r");
    write("r/media/audio/clip.wav", "RIFF");
    write("r/media/audio/other.wav", "RIFF");
    write("escape.wav", "RIFF");
    auto entries = extract_audio_entries(media_history(), *HeldFolder::open(run));
    ASSERT_TRUE(entries.ok()) << entries.error().display();
    // Four rows of "speech", four of "moved" (found under media/audio/),
    // none of "unsafe".
    ASSERT_EQ(entries->size(), 8u);
    const AudioEntry& first = (*entries)[0];
    EXPECT_EQ(first.history_key, "speech");
    EXPECT_EQ(first.caption, "say 0");
    EXPECT_FALSE(first.sample_rate);
    EXPECT_EQ(first.path, run / "media/audio/clip.wav");
    EXPECT_EQ((*entries)[1].sample_rate, 16001u);
    EXPECT_EQ((*entries)[3].step, 3);
    EXPECT_EQ((*entries)[3].timestamp, 1700000003.0);
    const AudioEntry& moved = (*entries)[4];
    EXPECT_EQ(moved.history_key, "moved");
    EXPECT_EQ(moved.path, run / "media/audio/other.wav");
    EXPECT_EQ(moved.sample_rate, 44100u);
    EXPECT_EQ(moved.caption, "");
}

TEST_F(MediaFolderTest, AudioLinkLeavingTheRunFolderIsNeverUsed) {
    fs::path run = mkdir("r");
    write("secret.wav", "RIFF");
    mkdir("r/media/audio");
    fs::create_symlink(dir_ / "secret.wav", run / "media/audio/clip.wav");
    fs::create_symlink(dir_ / "secret.wav", run / "media/audio/other.wav");
    auto entries = extract_audio_entries(media_history(), *HeldFolder::open(run));
    ASSERT_TRUE(entries.ok());
    EXPECT_TRUE(entries->empty());
}

TEST(HistoryColumns, Counts) {
    auto c = classify_history_columns(media_history());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->audio_columns, 3u);  // speech, moved, unsafe
    EXPECT_EQ(c->scalar_rows, 0u);
    const auto parts = testing::history_parts({testing::history_fixture("history_0.parquet"), testing::history_fixture("history_4.parquet")});
    auto h = classify_history_columns(parts);
    ASSERT_TRUE(h.ok());
    // history_0: 70 rows; int8 and loss/f32 have nulls; weights has nulls.
    EXPECT_EQ(h->histogram_rows, 70u - 7u + 70u);
    EXPECT_EQ(h->scalar_rows, 16u * 70u - 14u - 18u);  // 16 numeric columns, int8 and loss/f32 with nulls
    auto none = classify_history_columns({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->scalar_rows + none->histogram_rows + none->audio_columns, 0u);
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
}
void put_le(std::string& s, size_t at, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) s.at(at + k) = char((v >> (8 * k)) & 0xFF);
}
void put_be(std::string& s, size_t at, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) s.at(at + k) = char((v >> (8 * (n - 1 - k))) & 0xFF);
}

// A whole 44-byte header cut to `size` bytes.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, size_t size = 44) {
    std::string s(std::max<size_t>(size, 44), '\0');
    s.replace(0, 4, "RIFF");
    s.replace(8, 4, "WAVE");
    put_le(s, 22, channels, 2);
    put_le(s, 24, rate, 4);
    put_le(s, 34, bits, 2);
    s.resize(size);
    return s;
}

TEST(MediaSniffing, ImageSizes) {
    std::string png(24, '\0');
    png.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_FALSE(sniff_image_size(png));
    png.resize(25);
    put_be(png, 16, 640, 4);
    put_be(png, 20, 480, 4);
    auto s = sniff_image_size(png);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 640u);
    EXPECT_EQ(s->height, 480u);

    // A Huffman table segment, then a progressive start of frame.
    std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x20,
                              0x00, 0x30, 0x03, 0x00, 0x00, 0x00});
    s = sniff_image_size(jpeg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 48u);
    EXPECT_EQ(s->height, 32u);
    EXPECT_FALSE(sniff_image_size(jpeg.substr(0, 12)));

    std::string webp(31, '\0');
    webp.replace(0, 4, "RIFF");
    webp.replace(8, 4, "WEBP");
    webp.replace(12, 4, "VP8L");
    s = sniff_image_size(webp);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 1u);
    EXPECT_EQ(s->height, 1u);
    webp.replace(12, 4, "VP8 ");
    put_le(webp, 26, 0xC000 | 300, 2);
    put_le(webp, 28, 200, 2);
    s = sniff_image_size(webp);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 300u);
    EXPECT_EQ(s->height, 200u);
    webp.replace(12, 4, "VP8X");
    EXPECT_FALSE(sniff_image_size(webp));
    EXPECT_FALSE(sniff_image_size("GIF89a......................................"));
}

TEST(MediaSniffing, AudioProbes) {
    struct Case {
        const char* what;
        std::string data;
        std::uint64_t total;
        std::optional<std::uint32_t> rate;
        std::optional<std::uint16_t> channels;
        std::optional<double> duration;
    };
    std::string flac(26, '\0');
    flac.replace(0, 4, "fLaC");
    // 48000 Hz (0x0BB80 in 20 bits), 2 channels, 96000 samples.
    flac[18] = char(0x0B);
    flac[19] = char(0xB8);
    flac[20] = char(0x00 | (1 << 1));
    put_be(flac, 22, 96000, 4);
    std::string ogg(28 + 16, '\0');
    ogg.replace(0, 4, "OggS");
    ogg.replace(28, 7, std::string("\x01vorbis", 7));
    ogg[39] = 2;
    put_le(ogg, 40, 22050, 4);
    const Case cases[] = {
        {"wav", wav(2, 44100, 16), 88244, 44100, 2, 0.5},
        {"short wav", wav(2, 44100, 16, 30), 30, 44100, std::nullopt, std::nullopt},
        {"wav without channels", wav(0, 44100, 16), 1000, 44100, 0, std::nullopt},
        {"flac", flac, 5000, 48000, 2, 2.0},
        {"ogg vorbis", ogg, 5000, 22050, 2, std::nullopt},
        {"mpeg-1", bytes({0xFF, 0xFB, 0x90, 0x64, 0x00}), 5, 44100, std::nullopt, std::nullopt},
        {"mpeg-2", bytes({0xFF, 0xF3, 0x44, 0xC4, 0x00}), 5, 24000, std::nullopt, std::nullopt},
        {"mpeg-2.5", bytes({0xFF, 0xE3, 0x94, 0x00, 0x00}), 5, 12000, std::nullopt, std::nullopt},
        {"reserved version", bytes({0xFF, 0xEB, 0x90, 0x00, 0x00}), 5, std::nullopt, std::nullopt, std::nullopt},
        {"four bytes get no scan", bytes({0xFF, 0xFB, 0x90, 0x64}), 4, std::nullopt, std::nullopt, std::nullopt},
        {"too short", "RIF", 3, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        AudioProbe p = sniff_audio_sample_rate(c.data, c.total);
        EXPECT_EQ(p.sample_rate, c.rate) << c.what;
        EXPECT_EQ(p.channels, c.channels) << c.what;
        EXPECT_EQ(p.duration_seconds, c.duration) << c.what;
    }
}

}  // namespace
}  // namespace velmora
