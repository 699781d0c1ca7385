#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/run_coro.hpp"
#include "reporter/fake_reporter_uploads.hpp"
#include "reporter/media.hpp"
#include "support/test_dir.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Staging files in `dir_`, beside the run folder `dir_/run` (the SDK may
// stage them anywhere), unless a test puts them below it.
class MediaHeadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "run");
        auto held = HeldFolder::open(dir_ / "run");
        ASSERT_TRUE(held);
        run_ = *held;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    Result<MediaStagingFile> open(const fs::path& path) { return MediaStagingFile::open(run_, path); }
    static std::string read_all(int fd) {
        std::string bytes;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) return bytes;
            bytes.append(buf, std::size_t(n));
            at += n;
        }
    }
    fs::path dir_;
    HeldFolder run_;
};

TEST_F(MediaHeadTest, ReadsAtMostOneBufferOfARegularFile) {
    auto small = open(write("a.png", "\x89PNG\r\n"));
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->head(), "\x89PNG\r\n");

    auto empty = open(write("empty.bin", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->head().empty());

    auto big = open(write("big.bin", std::string(kMediaHeadBytes + 100, 'x')));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->head().size(), kMediaHeadBytes);
}

TEST_F(MediaHeadTest, TheUploadReadsTheCheckedFileEvenAfterASwap) {
    auto path = write("a.png", "checked");
    auto secret = write("secret.txt", "do not upload");
    auto staged = open(path);
    ASSERT_TRUE(staged.ok());
    fs::remove(path);
    fs::create_symlink(secret, path);
    EXPECT_EQ(read_all(staged->fd()), "checked");
}

// Below the run folder, where others may write, a staging file is reached
// without a link at any folder part; the folder as it was opened is the one
// its name is deleted from, whatever stands at its name by then.
TEST_F(MediaHeadTest, BelowTheRunFolderNoFolderPartIsALink) {
    write("victim/a.png", "the victim's");
    write("run/media/real/a.png", "staged");
    fs::create_directory_symlink(dir_ / "victim", dir_ / "run" / "media" / "linked");
    fs::create_directories(dir_ / "run" / "files");
    fs::create_directory_symlink(dir_ / "victim", dir_ / "run" / "files" / "media");
    fs::create_directory_symlink(dir_ / "run", dir_ / "run-link");
    struct Case {
        fs::path path;
        std::string want;  // the head read, or the start of the error
    };
    const Case cases[] = {
        {dir_ / "run/media/real/a.png", "staged"},
        {dir_ / "run/./media/../media/real/a.png", "staged"},
        {dir_ / "run/media/linked/a.png", "Failed to open " + (dir_ / "run/media/linked").string() +
                                              ": it is a symbolic link"},
        {dir_ / "run/files/media/a.png", "Failed to open " + (dir_ / "run/files/media").string() +
                                             ": it is a symbolic link"},
        // Not below the run folder by its name: the SDK's own path, which
        // may lead through links, as before.
        {dir_ / "run-link/media/real/a.png", "staged"},
    };
    for (const auto& c : cases) {
        auto staged = open(c.path);
        const std::string got = staged ? staged->head() : staged.error().display();
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.path << ": " << got;
    }

    auto staged = open(dir_ / "run/media/real/a.png");
    ASSERT_TRUE(staged);
    fs::rename(dir_ / "run/media/real", dir_ / "run/media/moved");
    fs::create_directory_symlink(dir_ / "victim", dir_ / "run/media/real");
    ASSERT_TRUE(remove_staging_file(staged->folder(), staged->name()).ok());
    EXPECT_FALSE(fs::exists(dir_ / "run/media/moved/a.png"));
    EXPECT_EQ(testing::file_text(dir_ / "victim/a.png"), "the victim's");
}

TEST_F(MediaHeadTest, RefusesWhatIsNotARegularFileOfItsOwn) {
    auto target = write("secret.txt", "do not upload");
    fs::create_symlink(target, dir_ / "link.png");
    ASSERT_EQ(mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.png");

    struct Case {
        fs::path path;
        std::string want_start;
    };
    const Case cases[] = {
        {dir_ / "missing.png", "Failed to open " + (dir_ / "missing.png").string() + ": No such file"},
        {dir_ / "link.png", "Failed to open " + (dir_ / "link.png").string() + ": "},
        {dir_ / "pipe.wav", "Failed to open " + (dir_ / "pipe.wav").string() + ": not a regular file"},
        {dir_ / "folder.png", "Failed to open " + (dir_ / "folder.png").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        auto head = open(c.path);
        ASSERT_FALSE(head.ok()) << c.path;
        EXPECT_EQ(head.error().display().rfind(c.want_start, 0), 0u) << head.error().display();
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

class MediaUploadTest : public MediaHeadTest {
protected:
    void SetUp() override {
        MediaHeadTest::SetUp();
        uploads_ = std::make_shared<testing::FakeReporterUploads>();
    }

    MediaMessage notice(std::uint64_t step, std::vector<std::string> names) {
        MediaMessage m;
        m.step = step;
        for (auto& n : names) {
            MediaFile f;
            f.path = (dir_ / n).string();
            f.key = n;
            f.media_type = "image";
            f.caption = "cap " + n;
            m.files.push_back(std::move(f));
        }
        return m;
    }

    // Starts every notice at once and waits for all uploads (or the limit).
    // With `held` set, the fake holds back every upload's reply until that
    // many are held at once (held_ says whether they were), then lets them go;
    // a test may also hold them for the whole wait.
    void run(std::vector<MediaMessage> notices,
             std::chrono::milliseconds limit = testing::scaled(std::chrono::milliseconds(5000)),
             int held = 0) {
        if (held > 0) uploads_->hold_media = true;
        testing::run_coro([&]() -> boost::asio::awaitable<void> {
            MediaUploads media(co_await boost::asio::this_coro::executor, uploads_, run_);
            for (auto& n : notices) media.start("r1", "sk", std::move(n));
            if (held > 0) {
                held_ = co_await testing::co_eventually([&] { return uploads_->media_running >= held; },
                                                        std::chrono::seconds(30));
                held_running_ = uploads_->media_running;
                uploads_->hold_media = false;
            }
            co_await media.wait(limit);
            remaining_ = media.running();
            uploads_->hold_media = false;  // an upload still held ends with the test
        }());
    }

    std::shared_ptr<testing::FakeReporterUploads> uploads_;
    std::size_t remaining_ = 0;
    bool held_ = false;
    int held_running_ = 0;
};

TEST_F(MediaUploadTest, TwelveNoticesRunAtMostTenUploadsAtOnce) {
    std::vector<MediaMessage> notices;
    for (int i = 0; i < 12; ++i) {
        auto name = "m" + std::to_string(i) + ".png";
        write(name, "\x89PNG\r\n\x1a\n");
        notices.push_back(notice(i, {name}));
    }
    // Each held upload keeps its permit: the other two wait for one.
    run(std::move(notices), testing::scaled(std::chrono::milliseconds(5000)), int(kMediaUploadLimit));
    EXPECT_TRUE(held_);
    EXPECT_EQ(held_running_, static_cast<int>(kMediaUploadLimit));
    EXPECT_EQ(remaining_, 0u);
    EXPECT_EQ(uploads_->media.size(), 12u);
    EXPECT_EQ(uploads_->media_peak.load(), static_cast<int>(kMediaUploadLimit));
    for (const auto& [item, type] : uploads_->media) {
        EXPECT_EQ(type, "image/png");
        EXPECT_EQ(item.run_id, "r1");
        EXPECT_EQ(item.storage_key, "sk");
        EXPECT_EQ("m" + std::to_string(item.step) + ".png", item.key);
        EXPECT_EQ(item.media_type, "image");
        EXPECT_FALSE(item.sample_rate);
    }
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(fs::exists(dir_ / ("m" + std::to_string(i) + ".png")));
}

TEST_F(MediaUploadTest, OneBadFileDoesNotStopTheRestOfItsNotice) {
    write("a.bin", "aaaa");
    write("c.bin", "cccc");
    write("fails.bin", "ffff");
    write("secret.txt", "keep me");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "link.png");
    uploads_->fail_media_key = "fails.bin";
    run({notice(3, {"a.bin", "missing.bin", "link.png", "fails.bin", "c.bin"})});

    EXPECT_EQ(uploads_->calls,
              (std::vector<std::string>{"media a.bin", "media fails.bin", "media c.bin"}));
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "c.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "fails.bin"));  // failed: stays for nobody to retry
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
    EXPECT_TRUE(fs::exists(dir_ / "secret.txt"));
    EXPECT_EQ(uploads_->media[0].second, "application/octet-stream");
    EXPECT_EQ(uploads_->media_bytes, (std::vector<std::string>{"aaaa", "ffff", "cccc"}));
}

TEST_F(MediaUploadTest, EmptyNoticeEndsAtOnceAndTheWaitIsBounded) {
    run({notice(1, {})});
    EXPECT_EQ(remaining_, 0u);
    EXPECT_TRUE(uploads_->calls.empty());

    write("slow.png", "x");
    uploads_->hold_media = true;  // the upload ends only after the wait gave up on it
    auto start = std::chrono::steady_clock::now();
    run({notice(1, {"slow.png"})}, std::chrono::milliseconds(20));
    EXPECT_EQ(remaining_, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace velmora
