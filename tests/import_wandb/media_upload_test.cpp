// An imported run's audio and media files, uploaded to the fake ingest
// service: steps, properties read from the bytes, and the failures.

#include <gtest/gtest.h>

#include "cloud/ingest_test_support.hpp"
#include "files/held_folder.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/media_upload.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using testing::run_coro;

class MediaUpload : public testing::IngestTest {
protected:
    void SetUp() override {
        IngestTest::SetUp();
        folder_.SetUp();
    }
    void TearDown() override { folder_.TearDown(); }

    // The register bodies the service received, in order.
    std::vector<Json> registered() {
        std::vector<Json> out;
        for (const auto& r : fake().requests())
            if (r["path"] == "/ingest/media/register") out.push_back(Json::parse(r["body"].get<std::string>()));
        return out;
    }
    static std::string wav(std::uint32_t rate, size_t size) {
        std::string s(size, '\0');
        s.replace(0, 4, "RIFF");
        s.replace(8, 4, "WAVE");
        s[22] = 1;  // mono
        for (int k = 0; k < 4; ++k) s[24 + k] = char((rate >> (8 * k)) & 0xFF);
        s[34] = 16;
        return s;
    }

    // The entry as the scan of its run folder (the scratch folder) hands
    // it over: read from the held folder.
    template <class Entry>
    Entry in_run(Entry e) {
        e.folder = *HeldFolder::open(folder_.dir_);
        e.relative = e.path.lexically_relative(folder_.dir_);
        return e;
    }

    struct Folder : testing::FolderTest {
        void TestBody() override {}
    } folder_;
};

TEST_F(MediaUpload, AudioTakesTheHeadersRateOverTheHistorys) {
    fs::path header_rate = folder_.write("a.wav", wav(44100, 44 + 88200));
    fs::path no_rate = folder_.write("b.bin", "no header here at all");
    AudioEntry a = in_run(AudioEntry{"speech", "hello", header_rate, 16000, 3, 1.5, {}, {}});
    AudioEntry b = in_run(AudioEntry{"speech", "", no_rate, 16000, 4, 0.0, {}, {}});
    ASSERT_TRUE(run_coro(upload_run_audio(client_, "imp-1", a)).ok());
    ASSERT_TRUE(run_coro(upload_run_audio(client_, "imp-1", b)).ok());
    auto regs = registered();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(json_compact(regs[0]),
              R"({"run_id":"imp-1","storage_key":"imp-1","step":3,"key":"speech","media_type":"audio","caption":"hello",)"
              R"("sample_rate":44100,"channels":1,"duration_seconds":1.0})");
    EXPECT_EQ(json_compact(regs[1]),
              R"({"run_id":"imp-1","storage_key":"imp-1","step":4,"key":"speech","media_type":"audio","caption":"",)"
              R"("sample_rate":16000})");
    Json uploads = fake().state()["uploads"];
    ASSERT_EQ(uploads.size(), 2u);
}

TEST_F(MediaUpload, MediaStepsAndImageSizes) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0') + std::string("\0\0\0\x10\0\0\0\x08", 8) + "x";
    fs::path img = folder_.write("media/images/a.png", png);
    fs::path junk = folder_.write("media/images/b.png", "not an image at all");
    fs::path audio = folder_.write("media/audio/c.wav", wav(8000, 44 + 16000));
    ASSERT_TRUE(run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "a.png", img, 7, "cap", {}, {}}), 0)).ok());
    ASSERT_TRUE(run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "b.png", junk, std::nullopt, std::nullopt, {}, {}}), 2)).ok());
    ASSERT_TRUE(run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"audio", "c.wav", audio, std::nullopt, std::nullopt, {}, {}}), 5)).ok());
    auto regs = registered();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(json_compact(regs[0]),
              R"({"run_id":"imp","storage_key":"imp","step":7,"key":"a.png","media_type":"image","caption":"cap","width":16,"height":8})");
    EXPECT_EQ(json_compact(regs[1]),
              R"({"run_id":"imp","storage_key":"imp","step":2,"key":"b.png","media_type":"image","caption":""})");
    EXPECT_EQ(json_compact(regs[2]),
              R"({"run_id":"imp","storage_key":"imp","step":5,"key":"c.wav","media_type":"audio","caption":"",)"
              R"("sample_rate":8000,"channels":1,"duration_seconds":1.0})");
}

TEST_F(MediaUpload, Failures) {
    fs::path missing = folder_.dir_ / "missing.wav";
    auto neg_audio = run_coro(upload_run_audio(client_, "imp", in_run(AudioEntry{"speech", "", missing, std::nullopt, -1, 0, {}, {}})));
    ASSERT_FALSE(neg_audio.ok());
    EXPECT_EQ(neg_audio.error().display(), "Invalid negative step -1 for audio speech");
    // Media: the file is read before the step is looked at.
    auto neg_media = run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "k", missing, -1, std::nullopt, {}, {}}), 0));
    ASSERT_FALSE(neg_media.ok());
    EXPECT_EQ(neg_media.error().display(), "Failed to read " + missing.string() + ": No such file or directory (os error 2)");
    fs::path there = folder_.write("x.png", "x");
    auto neg = run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "k", there, -1, std::nullopt, {}, {}}), 0));
    EXPECT_EQ(neg.error().display(), "Invalid negative step -1 for media key k");
    auto no_audio = run_coro(upload_run_audio(client_, "imp", in_run(AudioEntry{"speech", "", missing, std::nullopt, 1, 0, {}, {}})));
    EXPECT_EQ(no_audio.error().display(), "Failed to read " + missing.string() + ": No such file or directory (os error 2)");
    // A file swapped, after the scan, for a link out of its run folder is
    // refused as it is opened: nothing where the link leads is read.
    fs::path outside = folder_.write("../" + folder_.dir_.filename().string() + "-outside.png", "VICTIM");
    fs::path swapped = folder_.dir_ / "swapped.png";
    fs::create_symlink(outside, swapped);
    for (auto* entry : {"media", "audio"}) {
        auto read = std::string(entry) == "media"
                        ? run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "k", swapped, 1, {}, {}, {}}), 0))
                        : run_coro(upload_run_audio(client_, "imp", in_run(AudioEntry{"a", "", swapped, {}, 1, 0, {}, {}})));
        ASSERT_FALSE(read.ok()) << entry;
        EXPECT_EQ(read.error().display(), "Failed to read " + swapped.string() + ": it leads outside " +
                                              folder_.dir_.string())
            << entry;
    }
    fs::remove(outside);
    EXPECT_TRUE(fake().requests().empty());

    fake().script("PUT /_upload", R"([400])");
    auto put = run_coro(upload_run_media(client_, "imp", in_run(MediaEntry{"image", "k", there, 1, std::nullopt, {}, {}}), 0));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().display().rfind("Tigris upload failed: ", 0), 0u);
}

}  // namespace
}  // namespace velmora
