// One media file from W&B to the ingest service: the type and key rules,
// the temporary name, what the upload carries, and where the W&B key goes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_job/media_transfer.hpp"
#include "import_job/transfer_test_support.hpp"

namespace velmora {
namespace {
using namespace velmora::testing;

// Checks the rules that turn a W&B file name into a media type, a storage key and a temporary
// name, then the transfer of a single file through download, presign, upload and registration. The
// fixture's transfer() creates the temporary file, passes its folder and name to the request and
// runs the coroutine to its end. Its owner is destroyed on return, so tests can look for leftover
// files right after the call. What was sent is judged by the requests the fake services recorded.
TEST(MediaRules, TypeIsDecidedByFolderThenExtensionOnALowerCaseCopy) {
    // The folder wins over the extension, so a .png under media/audio/ is audio. The folder has to
    // match exactly: media/videos/ is not media/video/, and as .bin says nothing either, the type
    // stays unknown. The upper-case .WAV and .PNG show that case does not matter.
    const std::pair<const char*, const char*> cases[] = {
        {"media/audio/x.png", "audio"},  {"media/a.WAV", "audio"},        {"media/video/clip.png", "video"},
        {"media/x.mkv", "video"},        {"media/images/x.PNG", "image"}, {"media/image/x.bin", "image"},
        {"media/x.jpeg", "image"},       {"media/videos/x.bin", "unknown"}, {".mp", "unknown"},
        {"", "unknown"},                 {"media/table.json", "unknown"}};
    for (auto [path, type] : cases) EXPECT_EQ(infer_media_type(path), type) << path;
}

TEST(MediaRules, DefaultKeyDropsOneKnownPrefix) {
    // The longer prefixes have to be tried before plain media/, or the first name would keep its
    // images/ part. Only one prefix is dropped, so media/media/x.png becomes media/x.png, and a
    // name without a known prefix stays whole.
    const std::pair<const char*, const char*> cases[] = {{"media/images/sub/pic.png", "sub/pic.png"},
                                                         {"media/video/clip.mp4", "clip.mp4"},
                                                         {"media/audio/a.wav", "a.wav"},
                                                         {"media/table.json", "table.json"},
                                                         {"media/media/x.png", "media/x.png"},
                                                         {"other/pic.png", "other/pic.png"}};
    for (auto [name, key] : cases) EXPECT_EQ(default_media_storage_key(name), key) << name;
}

TEST(MediaRules, TemporaryNameEndsInTheLastComponentOrMediaBin) {
    // Only pic.png is kept from the path, so the sub folder cannot turn up in the temporary name;
    // the 3 is the file's index.
    EXPECT_EQ(temp_media_file_name("run-a", 3, "media/images/sub/pic.png"), "velmora-wandb-run-a-media-3-pic.png");
    // None of these has a usable last component: one is empty, one ends in a slash, one ends in
    // the parent folder and one holds bytes that are not valid UTF-8. The fixed ending keeps the
    // result a plain file name.
    for (const std::string& odd : {std::string(), std::string("media/images/"), std::string("media/.."),
                                  std::string("media/\xff\xfe.png")})
        EXPECT_EQ(temp_media_file_name("run-a", 0, odd), "velmora-wandb-run-a-media-0-media.bin") << odd;
}

TEST(MediaRules, SaturatingSumsAndWholeMilliseconds) {
    // Plain unsigned addition would wrap round to 3 here.
    EXPECT_EQ(saturating_add(~0ull - 1, 5), ~0ull);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    // Part of a millisecond is cut off, not rounded, so 2999 microseconds give 2. A negative
    // duration becomes 0, as it would turn into a huge number in an unsigned result.
    EXPECT_EQ(whole_ms(std::chrono::microseconds(2999)), 2u);
    EXPECT_EQ(whole_ms(std::chrono::nanoseconds(-5)), 0u);
}

class MediaTransferTest : public TransferTest {
protected:
    Result<MediaUploadTiming> transfer(const WandbFile& file, std::optional<HistoryMediaEntry> entry,
                                       std::uint64_t index = 4) {
        // This object owns the temporary file and must live until run_coro returns, since the
        // request carries only the folder and the name.
        auto temp = create_temp_media_file(temp_dir_, kExternalId, index, file.name);
        // The ASSERT macros return without a value and so cannot be used in a helper that returns
        // a result.
        EXPECT_TRUE(temp.ok());
        MediaTransferRequest req{file,        ctx_.wandb,       "E",   "P",         "r1",       temp->dir(),
                                 temp->name(), std::move(entry), index, ctx_.ingest, kExternalId, "finished"};
        return run_coro(transfer_wandb_media_file(std::move(req)));
    }
    WandbFile only_file() {
        auto files = list_r1_files(ctx_.wandb, "media/");
        EXPECT_EQ(files.size(), 1u);
        // A failed expectation does not stop the helper, so an empty listing must not be indexed.
        return files.empty() ? WandbFile{} : files[0];
    }
};

TEST_F(MediaTransferTest, AnImageGoesUpWithItsBytesHistoryStepCaptionAndSize) {
    add_wandb_run();
    // Width and height differ so that a mix-up of the two would show in the registration.
    const std::string png = tiny_png(8, 4);
    add_wandb_binary_file("media/images/sub/pic.png", png);
    // The entry overrides both fallbacks: without it the key would be sub/pic.png and the step
    // would be the default index 4.
    HistoryMediaEntry entry{"samples", std::string("a cat"), 12, 0.0};
    auto timing = transfer(only_file(), entry);
    ASSERT_TRUE(timing.ok()) << timing.error().display();
    EXPECT_EQ(timing->media_type, "image");
    EXPECT_EQ(timing->size_bytes, png.size());
    EXPECT_FALSE(timing->skip_warning);
    EXPECT_EQ(timing->register_timings.register_worker_total_ms, 12u);

    auto reg = ingest_bodies("/ingest/media/register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0]["run_id"], kExternalId);
    EXPECT_EQ(reg[0]["key"], "samples");
    EXPECT_EQ(reg[0]["step"], 12);
    EXPECT_EQ(reg[0]["caption"], "a cat");
    EXPECT_EQ(reg[0]["media_type"], "image");
    EXPECT_EQ(reg[0]["width"], 8);
    EXPECT_EQ(reg[0]["height"], 4);
    Json uploads = fake_ingest().state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.begin().value()["size"], png.size());
    EXPECT_EQ(uploads.begin().value()["content_type"], "image/png");
    // The temporary file went with its owner.
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaTransferTest, WithoutAHistoryEntryTheListPositionIsTheStep) {
    add_wandb_run();
    add_wandb_binary_file("media/audio/clip.wav", tiny_wav());
    // With no history entry the index 7 becomes the step, the key is the name without
    // media/audio/, and the caption is sent as an empty string.
    auto timing = transfer(only_file(), std::nullopt, 7);
    ASSERT_TRUE(timing.ok()) << timing.error().display();
    auto reg = ingest_bodies("/ingest/media/register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0]["key"], "clip.wav");
    EXPECT_EQ(reg[0]["step"], 7);
    EXPECT_EQ(reg[0]["caption"], "");
    EXPECT_EQ(reg[0]["media_type"], "audio");
    EXPECT_EQ(reg[0]["sample_rate"], 8000);
    EXPECT_EQ(reg[0]["channels"], 1);
}

TEST_F(MediaTransferTest, UnsupportedTypesAreSkippedWithoutAnyRequest) {
    // Nothing can be fetched from this URL, so an attempt to download would end in an error
    // instead of a skip.
    WandbFile video{"media/video/clip.mp4", "http://127.0.0.1:1/never", "", 77};
    auto timing = transfer(video, std::nullopt);
    ASSERT_TRUE(timing.ok());
    EXPECT_EQ(timing->skip_warning, "Skipped unsupported W&B media file media/video/clip.mp4 (detected type: video)");
    EXPECT_EQ(timing->media_type, "video");
    // Nothing was downloaded, so the size is the 77 from the listing.
    EXPECT_EQ(timing->size_bytes, 77u);
    EXPECT_EQ(timing->total_ms, 0u);
    EXPECT_TRUE(fake_ingest().requests().empty());
}

TEST_F(MediaTransferTest, ANegativeHistoryStepFailsAfterTheDownloadAndUploadsNothing) {
    add_wandb_run();
    add_wandb_binary_file("media/images/a.png", tiny_png());
    // The step is refused before presigning, so the ingest service never hears of the file. The
    // temporary file has to go on this error path too.
    auto timing = transfer(only_file(), HistoryMediaEntry{"k", std::nullopt, -1, 0.0});
    ASSERT_FALSE(timing.ok());
    EXPECT_EQ(timing.error().display(), "Invalid negative media step -1 for file media/images/a.png");
    EXPECT_TRUE(ingest_bodies("/ingest/media/presign").empty());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaTransferTest, AnEmptyUrlFallsBackToTheDirectUrl) {
    add_wandb_run();
    add_wandb_binary_file("media/images/a.png", tiny_png(), "none", true);
    auto timing = transfer(only_file(), std::nullopt);
    ASSERT_TRUE(timing.ok()) << timing.error().display();
    // The listing gives no ordinary URL for this file, so the single storage request shows that
    // the direct one was used.
    EXPECT_EQ(fake_wandb().requests_of("storage").size(), 1u);
}

// The W&B key goes to W&B's own origin only: a file URL on another host is
// fetched without it.
TEST_F(MediaTransferTest, TheWandbKeyNeverReachesAnotherHost) {
    add_wandb_run();
    add_wandb_binary_file("media/images/own.png", tiny_png(), "api", false);
    // One file is served from W&B's API host and one from another host, and both transfers must
    // succeed, so leaving out the key does not break the foreign download.
    add_wandb_binary_file("media/images/far.png", tiny_png(2, 2), "foreign", false);
    auto files = list_r1_files(ctx_.wandb, "media/");
    ASSERT_EQ(files.size(), 2u);
    for (const WandbFile& f : files) ASSERT_TRUE(transfer(f, std::nullopt).ok()) << f.name;

    auto foreign = fake_wandb().requests_of("foreign");
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_FALSE(FakeWandbProcess::header(foreign[0], "Authorization"));
    // The values of all headers are searched, because a key sent under another header name would
    // get past the check above.
    for (auto& r : foreign)
        for (auto& h : r["headers"]) EXPECT_EQ(h[1].get<std::string>().find("YXBp"), std::string::npos);
    int api_files = 0;
    for (auto& r : fake_wandb().requests_of("api"))
        if (r["path"].get<std::string>().rfind("/files/", 0) == 0) {
            ++api_files;
            // The file on W&B's own host must carry the key; otherwise its absence on the other
            // host could just mean that it is never sent.
            EXPECT_TRUE(FakeWandbProcess::header(r, "Authorization"));
        }
    EXPECT_EQ(api_files, 1);
}

TEST_F(MediaTransferTest, DownloadAndUploadFailuresPassTheirTextOn) {
    add_wandb_run();
    add_wandb_binary_file("media/images/a.png", tiny_png(), "none", true);
    // The script is tied to this object's storage path, and ten 404 answers outlast the attempts
    // made before and after the URL is refreshed.
    fake_wandb().script("storage:wandb-bucket/E/P/r1/media/images/a.png", "[404,404,404,404,404,404,404,404,404,404]");
    auto r = transfer(only_file(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Download failed after refreshing presigned URL", 0), 0u) << r.error().display();

    fake_ingest().script("/ingest/media/presign", R"([400])");
    auto u = transfer(only_file(), std::nullopt);
    ASSERT_FALSE(u.ok());
    // Registration comes after presigning, so a failed transfer must not leave a registered file
    // without content.
    EXPECT_TRUE(ingest_bodies("/ingest/media/register").empty());
}

}  // namespace
}  // namespace velmora
