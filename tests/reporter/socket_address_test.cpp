// Where the reporter's socket is bound: in the folder held open, through
// /proc, whatever the folder's path leads to by then; and, for a run folder
// too deep for a socket address, in a private folder made for it.
#include "reporter/socket_address.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_dir.hpp"
#include "sync_state/socket_folder.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class SocketAddress : public testing::TestDirTest {};

// Binds a Unix socket at `address`; the socket is closed at once, its file
// stays.
bool bind_at(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

TEST_F(SocketAddress, ASocketBoundThroughProcLandsInTheFolderHeldOpen) {
    const HeldFolder held = testing::held_then_re_pointed(dir_);
    const auto address = held.socket_address("reporter.sock");
    ASSERT_TRUE(address);
    // The address names the folder held by its descriptor, never by path.
    EXPECT_TRUE(address->starts_with("/proc/self/fd/")) << *address;
    EXPECT_EQ(fs::path(*address).filename(), "reporter.sock");
    EXPECT_EQ(fs::read_symlink(fs::path(*address).parent_path()), fs::canonical(dir_ / "first"));
    ASSERT_TRUE(bind_at(*address));
    EXPECT_TRUE(fs::is_socket(dir_ / "first" / "reporter.sock"));
    EXPECT_TRUE(fs::is_empty(dir_ / "second"));

    // A name that would not fit a socket address is left to the caller.
    EXPECT_FALSE(held.socket_address(std::string(sizeof(sockaddr_un::sun_path), 's')));
}

// The fallback bases come from the environment: each test sets its own.
class SocketFolderBase : public testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        TestDirTest::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SocketFolderBase, AFallbackFolderIsNewPrivateMarkedAndHeld) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    auto first = make_private_socket_folder("a1b2c3d4");
    ASSERT_TRUE(first) << first.error().display();
    auto second = make_private_socket_folder("a1b2c3d4");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_NE(first->path, second->path);
    for (const auto* made : {&*first, &*second}) {
        EXPECT_EQ(made->path.parent_path(), fs::canonical(dir_));
        EXPECT_EQ(made->path.filename().string().rfind("velmora-a1b2c3d4-", 0), 0u);
        // Six random characters in place of the template's (which may
        // themselves hold an X now and then).
        EXPECT_EQ(made->path.filename().string().size(), std::string("velmora-a1b2c3d4-").size() + 6);
        EXPECT_NE(made->path.filename().string().substr(17), "XXXXXX");
        struct stat st {};
        ASSERT_EQ(::lstat(made->path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(fs::is_regular_file(made->path / std::string(kFolderMarkName)));
    }
    // The socket goes where the folder held open is, whatever its name
    // leads to by then.
    fs::rename(first->path, dir_ / "moved");
    fs::create_directory(first->path);
    auto address = first->made.folder.socket_address("sock");
    ASSERT_TRUE(address);
    ASSERT_TRUE(bind_at(*address));
    EXPECT_TRUE(fs::is_socket(dir_ / "moved" / "sock"));
    EXPECT_TRUE(fs::is_empty(first->path));
}

TEST_F(SocketFolderBase, ABaseOthersMayRenameInIsPassedOverAndTheSocketPathHasNoLink) {
    // Open to anyone, without the sticky bit, and named through a link.
    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path own = dir_ / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    fs::create_directory_symlink(own, dir_ / "link");
    ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "link").c_str(), 1);
    auto made = make_private_socket_folder("a1b2c3d4");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->path.parent_path(), fs::canonical(own));
    EXPECT_TRUE(fs::is_empty(open));
}

// A reporter killed once its socket folder and the folder's mark are made,
// before `socket.path` names the folder, leaves both; the next reporter of
// the run, or its sync, removes that folder, and nothing else: a live
// reporter's folder, one of another run, one of another name, one without
// its mark and one of another user stay.
TEST_F(SocketFolderBase, AFolderAReporterKilledBeforeNamingItLeftGoesWithTheNextSweep) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        detail::on_socket_folder_marked.store(+[] { ::kill(::getpid(), SIGKILL); });
        (void)make_private_socket_folder("a1b2c3d4");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(left[0] / std::string(kFolderMarkName)));

    auto live = make_private_socket_folder("a1b2c3d4");
    ASSERT_TRUE(live) << live.error().display();
    std::vector<fs::path> kept = {live->path};
    auto plant = [&](const std::string& name, bool marked) {
        fs::create_directory(dir_ / name);
        ::chmod((dir_ / name).c_str(), 0700);
        if (marked) std::fclose(std::fopen((dir_ / name / std::string(kFolderMarkName)).c_str(), "w"));
        kept.push_back(fs::canonical(dir_) / name);
    };
    plant("velmora-ffff0000-abc123", true);   // another run's
    plant("velmora-a1b2c3d4-abc1234", true);  // not six characters
    plant("velmora-a1b2c3d4-nomark", false);
    if (::geteuid() == 0) {
        plant("velmora-a1b2c3d4-other1", true);
        for (const char* part : {"velmora-a1b2c3d4-other1", "velmora-a1b2c3d4-other1/.velmora-mark"})
            ASSERT_EQ(::chown((dir_ / part).c_str(), 4242, 4242), 0);
    }

    SocketBases bases({dir_});
    SocketFolderSweep swept = remove_unnamed_socket_folders("a1b2c3d4", bases);
    EXPECT_TRUE(swept.failed.empty()) << swept.failed.front().display();
    EXPECT_EQ(swept.removed, std::vector<fs::path>{dir_ / left[0].filename()});
    EXPECT_FALSE(fs::exists(left[0]));
    for (const fs::path& folder : kept) EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

}  // namespace
}  // namespace velmora
