#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "reporter/file_watcher.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-watch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Waits until the count reaches `n`, or gives up.
    bool wait_for(const std::atomic<int>& count, int n) {
        return velmora::testing::eventually([&] { return count.load() >= n; });
    }

    static void append(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::app) << text;
    }
    HeldFolder run_dir() const {
        auto held = HeldFolder::open(dir_);
        EXPECT_TRUE(held);
        return held ? *held : HeldFolder();
    }

    fs::path dir_;
};

TEST_F(FileWatcherTest, WritesToTheLogNotifyAndTheMissingFolderIsCreated) {
    auto log = dir_ / "files" / "output.log";
    std::atomic<int> count{0};
    auto watcher = watch_console_log(run_dir(), [&] { ++count; });
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(fs::is_directory(dir_ / "files"));

    append(log, "epoch 1\n");
    ASSERT_TRUE(wait_for(count, 1));
    int after_create = count.load();
    append(log, "epoch 2\n");
    EXPECT_TRUE(wait_for(count, after_create + 1));
}

TEST_F(FileWatcherTest, OtherFilesOfTheFolderSendNothing) {
    auto log = dir_ / "files" / "output.log";
    std::atomic<int> count{0};
    auto watcher = watch_console_log(run_dir(), [&] { ++count; });
    ASSERT_NE(watcher, nullptr);

    append(dir_ / "files" / "config.json", "{}");
    append(dir_ / "files" / "output.log.tmp", "x");
    // A rename into place is one event; inotify keeps event order, so once it
    // has arrived, anything the other files caused would have been counted.
    fs::rename(dir_ / "files" / "output.log.tmp", log);
    ASSERT_TRUE(wait_for(count, 1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count.load(), 1);
}

TEST_F(FileWatcherTest, NoWatcherWhenTheFolderCannotBeWatched) {
    // A `files` that is a regular file can neither be created nor watched;
    // one that is a link to another folder is not followed (nothing appears
    // there either).
    fs::create_directories(dir_ / "elsewhere");
    for (bool link : {false, true}) {
        fs::remove_all(dir_ / "files");
        if (link)
            fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "files");
        else
            append(dir_ / "files", "x");
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> alive = token;
        auto watcher = watch_console_log(run_dir(), [token = std::move(token)] {});
        EXPECT_EQ(watcher, nullptr) << link;
        // The notifier is gone, so a channel sender held in it would close.
        EXPECT_TRUE(alive.expired()) << link;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(FileWatcherTest, DestroyingTheWatcherStopsNotifications) {
    auto log = dir_ / "files" / "output.log";
    std::atomic<int> count{0};
    auto watcher = watch_console_log(run_dir(), [&] { ++count; });
    ASSERT_NE(watcher, nullptr);
    watcher.reset();
    append(log, "late\n");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count.load(), 0);
}

}  // namespace
}  // namespace velmora
