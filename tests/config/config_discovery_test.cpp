#include "config/config_discovery.hpp"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ConfigDiscoveryTest = testing::ConfigEnv;

TEST_F(ConfigDiscoveryTest, CandidatesInOrder) {
    EXPECT_EQ(*find_config_file(), std::nullopt);
    EXPECT_TRUE(load_file_config()->hosts.empty());

    write(user_config(), "[hosts.user]\napi_key = \"u\"\n");
    EXPECT_EQ(*find_config_file(), user_config());
    EXPECT_EQ(load_file_config()->hosts.at("user").api_key, "u");

    // A project file in a parent wins over the per-user file, and one in the
    // working directory over the parent's; neither needs a hosts table.
    write(root_ / "velmora.toml", "[reporter]\nmode = \"offline\"\n");
    EXPECT_EQ(*find_config_file(), root_ / "velmora.toml");
    EXPECT_TRUE(load_file_config()->hosts.empty());
    write(work_ / "velmora.toml", "[hosts.cwd]\napi_key = \"c\"\n");
    EXPECT_EQ(*find_config_file(), work_ / "velmora.toml");

    // VELMORA_CONFIG wins when something exists there, else it is skipped.
    set("VELMORA_CONFIG", (root_ / "missing.toml").string());
    EXPECT_EQ(*find_config_file(), work_ / "velmora.toml");
    set("VELMORA_CONFIG", "");
    EXPECT_EQ(*find_config_file(), work_ / "velmora.toml");
    write(root_ / "explicit.toml", "[hosts.explicit]\napi_key = \"e\"\n");
    set("VELMORA_CONFIG", "../explicit.toml");
    EXPECT_EQ(*find_config_file(), fs::path("../explicit.toml"));
    EXPECT_EQ(load_file_config()->hosts.at("explicit").api_key, "e");

    // A directory exists, reads as nothing, and stops the search.
    set("VELMORA_CONFIG", home_.string());
    EXPECT_EQ(*find_config_file(), home_);
    EXPECT_TRUE(load_file_config()->hosts.empty());

    // A dangling link does not exist.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling.toml");
    set("VELMORA_CONFIG", (root_ / "dangling.toml").string());
    EXPECT_EQ(*find_config_file(), work_ / "velmora.toml");
}

TEST_F(ConfigDiscoveryTest, BadFilesLoadAsEmpty) {
    for (const char* text : {"[hosts.a]\napi_key = \"k\"\n[reporter]\nmode = 1\n", "[hosts.a]\napi_key = \"\xff\"\n",
                             "[hosts.a\n"}) {
        write(user_config(), text);
        const FileConfig config = *load_file_config();
        EXPECT_TRUE(config.hosts.empty()) << text;
        EXPECT_FALSE(config.reporter.has_value());
    }
}

// A project file another user owns or may write is skipped with a warning
// and the search goes on; the user's own file is used with a warning only.
TEST_F(ConfigDiscoveryTest, ForeignProjectFileIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    write(user_config(), "[hosts.user]\napi_key = \"u\"\n");
    write(root_ / "velmora.toml", "[hosts.parent]\napi_key = \"p\"\n");
    write(work_ / "velmora.toml", "[hosts.planted]\napi_key = \"x\"\n");
    ASSERT_EQ(::chown((work_ / "velmora.toml").c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*find_config_file(), root_ / "velmora.toml");
    EXPECT_EQ(*find_config_file(), root_ / "velmora.toml");
    std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned, "velmora: warning: ignoring " + (work_ / "velmora.toml").string() +
                          " (owned by another user)\n");  // once, not per lookup

    ::chmod((root_ / "velmora.toml").c_str(), 0666);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*find_config_file(), user_config());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ignoring " + (root_ / "velmora.toml").string() +
                                                             " (writable by other users)"),
              std::string::npos);

    ::chmod(user_config().c_str(), 0666);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_file_config()->hosts.at("user").api_key, "u");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "velmora: warning: " + user_config().string() + " is writable by other users\n");
}

// The project file is judged again on the descriptor it is read from: a
// name switched, after it was found, to a file another user may write (as
// a link flipped back and forth would be) brings none of that file's keys.
TEST_F(ConfigDiscoveryTest, ProjectFileSwitchedAfterItWasFoundIsNotRead) {
    write(work_ / "velmora.toml", "[hosts.mine]\napi_key = \"m\"\n");
    const auto found = *find_config_file();
    ASSERT_EQ(found, work_ / "velmora.toml");

    write(root_ / "planted.toml", "[hosts.mine]\napi_key = \"theirs\"\n");
    ASSERT_EQ(::chmod((root_ / "planted.toml").c_str(), 0666), 0);
    fs::create_symlink(root_ / "planted.toml", work_ / "switched.toml");
    fs::rename(work_ / "switched.toml", work_ / "velmora.toml");

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_file_config(found)->hosts.empty());
    auto text = read_config_file(*found);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().display(), "writable by other users");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "velmora: warning: ignoring " + (work_ / "velmora.toml").string() + " (writable by other users)\n");

    // The user's own file and the one VELMORA_CONFIG names are read as they are.
    write(user_config(), "[hosts.user]\napi_key = \"u\"\n");
    ASSERT_EQ(::chmod(user_config().c_str(), 0666), 0);
    EXPECT_TRUE(read_config_file(user_config()).ok());
    set("VELMORA_CONFIG", (work_ / "velmora.toml").string());
    EXPECT_EQ(load_file_config(work_ / "velmora.toml")->hosts.at("mine").api_key, "theirs");
}

// Whoever may write the project file may also name its folder: the warning
// shows the folder's controls, and they steer no terminal.
TEST_F(ConfigDiscoveryTest, WarningShowsAHostileFolderNameEscaped) {
    const fs::path hostile = work_ / "ev\x1b]52;c;eA==\x07\r\xc2\x9b" "2J\xe2\x80\xae" "il";
    fs::create_directories(hostile);
    write(hostile / "velmora.toml", "[hosts.planted]\napi_key = \"x\"\n");
    ASSERT_EQ(::chmod((hostile / "velmora.toml").c_str(), 0666), 0);
    fs::current_path(hostile);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*find_config_file(), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "velmora: warning: ignoring " + work_.string() +
                  "/ev\\x1b]52;c;eA==\\x07\\r\\x9b2J\\u{202e}il/velmora.toml (writable by other users)\n");
}

// Only regular files of a sane size are read: a FIFO would block forever
// and /dev/zero never ends.
TEST_F(ConfigDiscoveryTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    const fs::path fifo = root_ / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = read_text_file(fifo);
    ASSERT_FALSE(from_fifo.ok());
    EXPECT_EQ(from_fifo.error().display(), "not a regular file");
    set("VELMORA_CONFIG", fifo.string());
    EXPECT_TRUE(load_file_config()->hosts.empty());

    auto zero = read_text_file("/dev/zero");
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().display(), "not a regular file");

    write(root_ / "big.toml", std::string(kMaxTextFileBytes + 1, '#'));
    auto big = read_text_file(root_ / "big.toml");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().display(), "larger than 1048576 bytes");
    write(root_ / "fits.toml", std::string(kMaxTextFileBytes, '#'));
    EXPECT_TRUE(read_text_file(root_ / "fits.toml").ok());
}

// The folders the search walks are held for the command, and walked
// afresh when the working folder has another name: each search finds the
// file that counts from where the command stands then, as it is then.
TEST_F(ConfigDiscoveryTest, EachSearchFollowsTheWorkingFolderAndTheFilesAsTheyAreThen) {
    const fs::path moved = root_ / "moved";
    write(root_ / "velmora.toml", "[hosts.root]\napi_key = \"r\"\n");
    write(work_ / "a" / "velmora.toml", "[hosts.a]\napi_key = \"a\"\n");
    fs::create_directories(work_ / "b");
    struct Step {
        const char* what;
        std::function<void()> change;
        fs::path found;
    };
    const Step steps[] = {
        {"into a", [&] { fs::current_path(work_ / "a"); }, work_ / "a" / "velmora.toml"},
        {"into b", [&] { fs::current_path(work_ / "b"); }, root_ / "velmora.toml"},
        {"a file made in b", [&] { write(work_ / "b" / "velmora.toml", "[hosts.b]\n"); }, work_ / "b" / "velmora.toml"},
        {"b's file opened to others", [&] { ::chmod((work_ / "b" / "velmora.toml").c_str(), 0666); },
         root_ / "velmora.toml"},
        {"back into a", [&] { fs::current_path(work_ / "a"); }, work_ / "a" / "velmora.toml"},
        {"a folder above renamed", [&] { fs::rename(work_, moved); }, moved / "a" / "velmora.toml"},
        {"a's file removed", [&] { fs::remove(moved / "a" / "velmora.toml"); }, root_ / "velmora.toml"},
        {"the file above removed", [&] { fs::remove(root_ / "velmora.toml"); }, fs::path()},
    };
    ::testing::internal::CaptureStderr();
    for (const Step& step : steps) {
        step.change();
        const auto found = find_config_file();
        ASSERT_TRUE(found.ok()) << step.what;
        EXPECT_EQ(found->value_or(fs::path()), step.found) << step.what;
        EXPECT_EQ(found->value_or(fs::path()), step.found) << step.what << ", searched again";
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ignoring " + (work_ / "b" / "velmora.toml").string()),
              std::string::npos);
}

TEST_F(ConfigDiscoveryTest, HomeDirectory) {
    EXPECT_EQ(*config_dir(), home_ / ".velmora");
    EXPECT_EQ(*config_file_path(), home_ / ".velmora" / "config.toml");
    // An empty HOME defers to the password database.
    set("HOME", "");
    auto dir = config_dir();
    if (dir.ok()) {
        EXPECT_NE(*dir, fs::path(".velmora"));
        EXPECT_TRUE(dir->is_absolute());
    } else {
        EXPECT_EQ(dir.error().display(), kNoHomeDirectory);
    }
}

}  // namespace
}  // namespace velmora
