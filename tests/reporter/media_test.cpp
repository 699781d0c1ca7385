#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "reporter/media.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class MediaHeadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(MediaHeadTest, ReadsAtMostOneBufferOfARegularFile) {
    auto small = read_media_head(write("a.png", "\x89PNG\r\n"));
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(*small, "\x89PNG\r\n");

    auto empty = read_media_head(write("empty.bin", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto big = read_media_head(write("big.bin", std::string(kMediaHeadBytes + 100, 'x')));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->size(), kMediaHeadBytes);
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
        auto head = read_media_head(c.path);
        ASSERT_FALSE(head.ok()) << c.path;
        EXPECT_EQ(head.error().display().rfind(c.want_start, 0), 0u) << head.error().display();
    }
}

}  // namespace
}  // namespace velmora
