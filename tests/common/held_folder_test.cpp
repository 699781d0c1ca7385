// Everything below a folder velmora works in is reached without a link: a
// link planted at any folder part, not only at the last name, is refused,
// naming the part, and nothing appears or changes where it leads. The
// folder a person named may itself be a link.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "files/atomic_file.hpp"
#include "files/open_path.hpp"
#include "files/held_folder.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::file_text;

// What an open gave: the file's content, read and closed, or the refusal.
std::string read_or_refusal(Result<OpenedFile> opened) {
    if (!opened) return opened.error().display();
    auto read = read_to_end(opened->fd());
    return read ? *read : "read failed: " + read.error().display();
}

class HeldFolderTest : public velmora::testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        // The folder velmora works in, a victim folder outside it, and plants
        // at folder parts that lead there.
        base_ = dir_ / "run";
        victim_ = dir_ / "victim";
        fs::create_directories(base_ / "files" / "media");
        fs::create_directories(victim_ / "media");
        std::ofstream(victim_ / "debug.log") << "victim's log";
        std::ofstream(base_ / "files" / "config.json") << "{}";
        fs::create_symlink(victim_, base_ / "logs");
        fs::create_symlink(victim_ / "media", base_ / "files" / "staged");
        fs::create_symlink(dir_ / "nowhere", base_ / "dangling");
        ASSERT_EQ(::mkfifo((base_ / "pipe").c_str(), 0600), 0);
        fs::create_symlink(base_, dir_ / "run-link");
    }

    HeldFolder held() {
        auto folder = HeldFolder::open(base_);
        EXPECT_TRUE(folder) << folder.error().display();
        return *folder;
    }

    // The victim folder holds what it held, and nothing more.
    void expect_victim_untouched() {
        EXPECT_EQ(file_text(victim_ / "debug.log"), "victim's log");
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(victim_))
            names.push_back(fs::relative(e.path(), victim_).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"debug.log", "media"}));
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    }

    fs::path base_;
    fs::path victim_;
};

TEST_F(HeldFolderTest, ALinkAtAnyPartIsRefusedNamingThePart) {
    const HeldFolder folder = held();
    struct Case {
        const char* relative;
        Open how;
        std::string want;  // the content read back, or the error
    } cases[] = {
        {"files/config.json", Open::Read, "{}"},
        {"files/fresh.json", Open::ReadWrite | Open::Create, ""},
        {"logs/debug.log", Open::Read, "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link"},
        {"logs/debug.log", Open::Write | Open::Append | Open::Create,
         "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link"},
        {"logs/errors.log", Open::Write | Open::Create,
         "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link"},
        {"files/staged/a.png", Open::Write | Open::Create | Open::Exclusive,
         "Failed to open " + (base_ / "files" / "staged").string() + ": it is a symbolic link"},
        {"dangling/x", Open::Write | Open::Create,
         "Failed to open " + (base_ / "dangling").string() + ": it is a symbolic link"},
        {"files/../logs/debug.log", Open::Read,
         "Failed to open " + (base_ / "files/../logs/debug.log").string() + ": it leads outside " + base_.string()},
        {"/etc/passwd", Open::Read, "Failed to open /etc/passwd: it leads outside " + base_.string()},
        {"dangling", Open::Write | Open::Create, "Failed to open " + (base_ / "dangling").string() + ": it is a symbolic link"},
        {"pipe", Open::Write | Open::Create, "Failed to open " + (base_ / "pipe").string() + ": not a regular file"},
        {"pipe/x", Open::Read, "Not a directory (os error 20)"},
        {"absent/x", Open::Read, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_or_refusal(folder.open_file(c.relative, c.how | Open::RegularOnly)), c.want) << c.relative;
    expect_victim_untouched();
}

TEST_F(HeldFolderTest, FoldersBelowAreMadeWithoutFollowingALink) {
    const HeldFolder folder = held();
    auto made = folder.open_folder("files/media/images", Open::Create);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(fs::is_directory(base_ / "files" / "media" / "images"));
    EXPECT_EQ(made->path(), base_ / "files/media/images");

    for (const char* relative : {"logs", "logs/sub", "files/staged/x", "dangling/x"}) {
        auto refused = folder.open_folder(relative, Open::Create);
        ASSERT_FALSE(refused) << relative;
        EXPECT_NE(refused.error().display().find("it is a symbolic link"), std::string::npos)
            << relative << ": " << refused.error().display();
    }
    EXPECT_FALSE(folder.open_folder("files/absent"));
    expect_victim_untouched();
}

// What a library that opens a name itself (SQLite) is told stands in the way.
TEST_F(HeldFolderTest, AStatForALibraryNamesALinkAtAFolderPartOrTheName) {
    const HeldFolder folder = held();
    struct Case {
        const char* relative;
        const char* planted;  // the part named, or nullptr for nothing planted
    } cases[] = {
        {"files/config.json", nullptr},  {"files/absent.db", nullptr}, {"absent/x.db", nullptr},
        {"logs/x.db", "logs"},           {"dangling", "dangling"},     {"pipe", "pipe"},
        {"files/staged/x.db", "files/staged"},
    };
    for (const Case& c : cases) {
        auto st = folder.stat(c.relative, Open::RegularOnly);
        const std::optional<Error> planted = st || st.error().is_os() ? std::nullopt : std::optional(st.error());
        if (!c.planted) {
            EXPECT_FALSE(planted) << c.relative << ": " << planted->display();
            continue;
        }
        ASSERT_TRUE(planted) << c.relative;
        EXPECT_EQ(planted->display().rfind("Failed to open " + (base_ / c.planted).string() + ": ", 0), 0u)
            << c.relative << ": " << planted->display();
    }
}

TEST_F(HeldFolderTest, AWholeFileIsNeverWrittenThroughALinkedFolder) {
    const HeldFolder folder = held();
    ASSERT_TRUE(write_file_atomically(folder, "files/velmora-metadata.json", "{\"a\":1}"));
    EXPECT_EQ(file_text(base_ / "files" / "velmora-metadata.json"), "{\"a\":1}");

    auto refused = write_file_atomically(folder, "logs/debug.log", "overwritten");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link");
    auto missing = write_file_atomically(folder, "absent/x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "Failed to create " + (base_ / "absent/x.json").string() + ": No such file or directory (os error 2)");
    expect_victim_untouched();
    // Nothing is left beside the target, whichever way the write went.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ / "files")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "media", "staged", "velmora-metadata.json"}));
}

TEST_F(HeldFolderTest, TheNamedFolderMayBeALinkOrLieUnderOne) {
    // A person's own choice: the folder they name is followed wherever it
    // leads, and what is below it is reached as usual.
    auto through_link = HeldFolder::open(dir_ / "run-link");
    ASSERT_TRUE(through_link) << through_link.error().display();
    auto read = read_and_close(through_link->open_file("files/config.json", Open::Read | Open::RegularOnly));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "{}");
    ASSERT_TRUE(write_file_atomically(*through_link, "files/summary.json", "[]"));
    EXPECT_EQ(file_text(base_ / "files" / "summary.json"), "[]");

    // A library that refuses links anywhere in a path gets one without any.
    auto resolved = through_link->resolved_path();
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(*resolved, fs::canonical(base_));

    auto made = HeldFolder::create(dir_ / "run-link" / "new" / "deeper", 0700);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(fs::is_directory(base_ / "new" / "deeper"));
    EXPECT_EQ(fs::status(base_ / "new" / "deeper").permissions() & fs::perms::all, fs::perms::owner_all);

    auto not_there = HeldFolder::open(dir_ / "absent");
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().os_code(), ENOENT);
}

TEST_F(HeldFolderTest, AStatFollowsALinkAtTheLastPartOnly) {
    const HeldFolder folder = held();
    fs::create_symlink(victim_ / "debug.log", base_ / "files" / "to-victim");
    struct Case {
        const char* relative;
        bool found;
    } cases[] = {
        {"files/config.json", true}, {"files/to-victim", true}, {"pipe", true},
        {"logs/debug.log", false},   {"files/staged/x", false}, {"dangling", false}, {"files/absent", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(folder.stat(c.relative, Open::LastLinkFollowed).ok(), c.found) << c.relative;
    EXPECT_EQ(folder.stat("files/config.json", Open::LastLinkFollowed)->st_size, 2);
}

TEST_F(HeldFolderTest, AFileInsideIsReachedThroughLinksThatStayInside) {
    const HeldFolder folder = held();
    fs::create_directories(base_ / "files" / "parts");
    std::ofstream(base_ / "files" / "parts" / "0.parquet") << "part zero";
    fs::create_symlink("parts/0.parquet", base_ / "files" / "same-part");
    fs::create_symlink("parts", base_ / "files" / "parts-link");
    fs::create_symlink("../../victim/debug.log", base_ / "files" / "climbs-out");
    fs::create_symlink(victim_ / "debug.log", base_ / "files" / "absolute-out");
    fs::create_symlink("parts/absent", base_ / "files" / "dangling-inside");
    const std::string outside = ": it leads outside " + base_.string();
    struct Case {
        const char* relative;
        std::string want;  // the content read back, or the error
    } cases[] = {
        {"files/parts/0.parquet", "part zero"},
        {"files/same-part", "part zero"},
        {"files/parts-link/0.parquet", "part zero"},
        {"files/climbs-out", "Failed to open " + (base_ / "files/climbs-out").string() + outside},
        {"files/absolute-out", "Failed to open " + (base_ / "files/absolute-out").string() + outside},
        {"logs/debug.log", "Failed to open " + (base_ / "logs/debug.log").string() + outside},
        {"files/dangling-inside", "No such file or directory (os error 2)"},
        {"../victim/debug.log", "Failed to open " + (base_ / "../victim/debug.log").string() + outside},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_or_refusal(folder.open_file(c.relative, Open::Read | Open::LinksInside)), c.want) << c.relative;
    expect_victim_untouched();
}

TEST_F(HeldFolderTest, ATrailingSlashNamesAFolder) {
    const HeldFolder folder = held();
    auto as_folder = folder.open_file("files/", Open::Read);
    ASSERT_TRUE(as_folder) << as_folder.error().display();
    EXPECT_TRUE(S_ISDIR(as_folder->status().st_mode));

    auto file_as_folder = folder.open_file("files/config.json/", Open::Read);
    ASSERT_FALSE(file_as_folder);
    EXPECT_EQ(file_as_folder.error().os_code(), ENOTDIR);
    auto made_as_file = folder.open_file("files/new/", Open::Write | Open::Create);
    ASSERT_FALSE(made_as_file);
    EXPECT_EQ(made_as_file.error().os_code(), EISDIR);
    EXPECT_FALSE(fs::exists(base_ / "files" / "new"));
}

// `checks` run in a child that `become` has turned into another user (or
// moved into a user namespace), with the judge taking its ids anew: the
// lines of what went otherwise, or what `become` could not do.
std::string in_child(const std::function<std::string()>& become, const std::function<std::string()>& checks) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report = become();
        if (report.empty()) {
            // The ids judged by are taken anew after the change.
            forget_judged_ids();
            report = checks();
        }
        const bool written = ::write(pipe_fds[1], report.data(), report.size()) == ssize_t(report.size());
        ::_exit(written && report.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, std::size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) report = "the child failed";
    return report;
}

// Root reads any folder, so what a search-only (--x) folder allows only
// shows for another user: `checks` run in a child that has given up root
// for `nobody`.
std::string as_unprivileged_user(const std::function<std::string()>& checks) {
    constexpr uid_t kNobody = 65534;
    return in_child(
        [] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                return std::string("could not become nobody");
            return std::string();
        },
        checks);
}

// How a user namespace maps the user: root inside as the user outside
// (`unshare -r`), or no one at all (`unshare -U`), where the user's own uid
// is the overflow uid.
enum class Mapped { UserAsRoot, NoOne };

// Whether this process may make a user namespace of its own: the checks of
// `in_user_namespace` are skipped where it may not.
bool user_namespaces_allowed() {
    return in_child([] { return ::unshare(CLONE_NEWUSER) == 0 ? std::string() : std::string("refused"); },
                    [] { return std::string(); })
        .empty();
}

std::string in_user_namespace(Mapped mapped, const std::function<std::string()>& checks) {
    return in_child(
        [mapped] {
            const uid_t outside = ::geteuid();
            if (::unshare(CLONE_NEWUSER) != 0) return std::string("could not make a user namespace");
            if (mapped == Mapped::NoOne) return std::string();
            const std::string map = "0 " + std::to_string(outside) + " 1\n";
            const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, map.data(), map.size()) == ssize_t(map.size());
            if (fd >= 0) ::close(fd);
            return written && ::geteuid() == 0 ? std::string() : std::string("could not map the user");
        },
        checks);
}

TEST_F(HeldFolderTest, ASearchOnlyFolderOnTheWayServesAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    // Folders of that user: one it may only search on the way down, and
    // an ordinary one below it.
    const fs::path top = dir_ / "theirs";
    fs::create_directories(top / "passage" / "inner");
    std::ofstream(top / "passage" / "inner" / "data.json") << "{}";
    for (const fs::path& p : {dir_, top, top / "passage", top / "passage" / "inner", top / "passage" / "inner" / "data.json"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(top / "passage", fs::perms(0111));
    fs::create_symlink(victim_ / "media", top / "passage" / "inner" / "staged");
    const std::string refused = "Permission denied (os error 13)";

    const std::string report = as_unprivileged_user([&] {
        auto folder = HeldFolder::open(top);
        if (!folder) return "open: " + folder.error().display();
        // What each way in gives: "folder", the file's bytes, or the error.
        auto file_below = [&](const char* relative) -> std::string {
            auto fd = folder->open_file(relative, Open::Read);
            if (!fd) return fd.error().display();
            const bool is_folder = S_ISDIR(fd->status().st_mode);
            auto read = is_folder ? Result<std::string>(std::string("folder")) : read_to_end(fd->fd());
            return read ? *read : read.error().display();
        };
        auto as_text = [](const auto& result, std::string ok) { return result ? ok : result.error().display(); };
        struct Case {
            const char* what;
            std::string got;
            std::string want;
        } cases[] = {
            {"open_folder passage/inner", as_text(folder->open_folder("passage/inner"), "folder"), "folder"},
            {"open_folder create passage/inner/made", as_text(folder->open_folder("passage/inner/made", Open::Create), "folder"), "folder"},
            {"open_file passage/inner/data.json", file_below("passage/inner/data.json"), "{}"},
            {"open_file passage/inner/", file_below("passage/inner/"), "folder"},
            {"open_file regular passage/inner/data.json",
             as_text(read_and_close(folder->open_file("passage/inner/data.json", Open::Read | Open::RegularOnly)), "read"),
             "read"},
            {"write_file_atomically",
             as_text(write_file_atomically(*folder, "passage/inner/out.json", "[]"), "written"), "written"},
            {"stat passage/inner/data.json",
             folder->stat("passage/inner/data.json", Open::LastLinkFollowed) ? "found" : "none", "found"},
            {"open_file passage/inner/staged/a.png", file_below("passage/inner/staged/a.png"),
             "Failed to open " + (top / "passage/inner/staged").string() + ": it is a symbolic link"},
            // The search-only folder itself is never read.
            {"open_folder passage", as_text(folder->open_folder("passage"), "folder"), refused},
            {"open_file passage/", file_below("passage/"), refused},
        };
        std::string lines;
        for (const Case& c : cases)
            if (c.got != c.want) lines += std::string(c.what) + ": " + c.got + " (wanted " + c.want + ")\n";
        return lines;
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(file_text(top / "passage" / "inner" / "out.json"), "[]");
}

// The judge takes the ids once and keeps them: a process that changes them
// (here, a child that becomes `nobody`) has it take them again, and from
// then on the user is the new one. A file of nobody's in a folder anyone
// may write is another user's to root, and nobody's own to nobody.
TEST_F(HeldFolderTest, TheJudgeTakesTheIdsAgainAfterTheyChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0777));
    std::ofstream(shared / "data.json") << "{}";
    ASSERT_EQ(::chown((shared / "data.json").c_str(), 65534, 65534), 0);
    auto folder = HeldFolder::open(shared);
    ASSERT_TRUE(folder) << folder.error().display();
    const std::string others = (shared / "data.json").string() + ": owned by another user (uid 65534)";

    EXPECT_EQ(read_or_refusal(folder->open_file("data.json", Open::Read)), others);
    EXPECT_TRUE(judged_as_system_root());
    const std::string report = as_unprivileged_user([&]() -> std::string {
        if (judged_as_system_root()) return "still judged as root";
        if (!owned_by_user_or_root(65534)) return "nobody's own file is not the user's";
        const std::string read = read_or_refusal(folder->open_file("data.json", Open::Read));
        return read == "{}" ? "" : "nobody's own file: " + read;
    });
    EXPECT_EQ(report, "");
    // The ids this process judges by are its own still.
    EXPECT_EQ(read_or_refusal(folder->open_file("data.json", Open::Read)), others);
}

struct stat owned_status(mode_t mode, uid_t owner) {
    struct stat st {};
    st.st_mode = mode;
    st.st_uid = owner;
    st.st_gid = owner;
    return st;
}

// The road to a file in a folder, as a table: the folder's mode and owner,
// the file's owner, and the road wanted.
struct RoadCase {
    const char* what;
    mode_t folder_mode;
    uid_t folder;
    uid_t file;
    FolderRoad want;
};

std::string roads_otherwise(const std::vector<RoadCase>& cases) {
    std::string lines;
    for (const RoadCase& c : cases) {
        const FolderRoad got =
            road_over_file(owned_status(S_IFDIR | c.folder_mode, c.folder), owned_status(S_IFREG | 0666, c.file));
        if (got != c.want)
            lines += std::string(c.what) + ": road " + std::to_string(int(got)) + ", wanted " +
                     std::to_string(int(c.want)) + "\n";
    }
    return lines;
}

constexpr uid_t kOverflow = 65534;
constexpr uid_t kAnother = 4102;

// In a sticky folder a file of the folder owner's is written where it
// lies, one of anyone else's refused. Inside a user namespace the overflow
// uid is every user the namespace does not map: a file of that uid is
// never the folder owner's, and where the namespace does not map the user,
// it is not the user's either.
TEST(FolderRoadTest, ASharedFileIsNeverTakenForTheFolderOwnersInsideAUserNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
    EXPECT_EQ(as_unprivileged_user([] {
                  return roads_otherwise({
                      {"nobody's own file", 01777, 0, kOverflow, FolderRoad::Replace},
                      {"root's file in root's folder", 01777, 0, 0, FolderRoad::InPlace},
                      {"another's file in their own folder", 01777, kAnother, kAnother, FolderRoad::InPlace},
                      {"another's file in root's folder", 01777, 0, kAnother, FolderRoad::Refused},
                      {"another's file in a folder without the sticky bit", 0777, 0, kAnother, FolderRoad::Replace},
                  });
              }),
              "");
    if (!user_namespaces_allowed()) GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(in_user_namespace(Mapped::UserAsRoot,
                                [] {
                                    return roads_otherwise({
                                        {"unmapped file in an unmapped folder (/tmp)", 01777, kOverflow, kOverflow,
                                         FolderRoad::Refused},
                                        {"the user's own file", 01777, kOverflow, 0, FolderRoad::Replace},
                                        {"a file in the user's own folder", 01777, 0, kOverflow, FolderRoad::Replace},
                                        {"unmapped file, no sticky bit", 0777, kOverflow, kOverflow,
                                         FolderRoad::Replace},
                                    });
                                }),
              "");
    EXPECT_EQ(in_user_namespace(Mapped::NoOne,
                                [] {
                                    std::string lines = roads_otherwise({
                                        {"unmapped file in an unmapped folder", 01777, kOverflow, kOverflow,
                                         FolderRoad::Refused},
                                        {"unmapped file, no sticky bit", 0777, kOverflow, kOverflow,
                                         FolderRoad::Replace},
                                    });
                                    if (is_the_user(kOverflow)) lines += "the overflow uid taken for the user\n";
                                    if (owned_by_user_or_root(kOverflow)) lines += "the overflow uid owned by the user\n";
                                    return lines;
                                }),
              "");
}

// Where a user namespace does not map the user, a lock or a settings file
// of the overflow uid may be any user's: neither is taken for the user's.
TEST_F(HeldFolderTest, ALockOrSettingsOfTheOverflowUidAreAnotherUsersWhereTheUserIsUnmapped) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    if (!user_namespaces_allowed()) GTEST_SKIP() << "user namespaces are not available here";
    fs::permissions(dir_, fs::perms(0755));
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    std::ofstream(shared / "run.lock") << "";
    std::ofstream(shared / "velmora.toml") << "api_key = \"theirs\"\n";
    for (const char* name : {"run.lock", "velmora.toml"}) {
        ASSERT_EQ(::chown((shared / name).c_str(), kAnother, kAnother), 0) << name;
        fs::permissions(shared / name, fs::perms(0666));
    }
    const std::string report = in_user_namespace(Mapped::NoOne, [&]() -> std::string {
        auto folder = HeldFolder::open(shared);
        if (!folder) return "open: " + folder.error().display();
        const auto another_users = [&](const char* name) {
            return (shared / name).string() + ": owned by another user (uid 65534)";
        };
        const auto refusal = [](const auto& result) {
            return result ? std::string("taken") : result.error().display();
        };
        std::string lines;
        const std::string lock = refusal(folder->open_file("run.lock", Open::ReadWrite | Open::MarkOrLock));
        if (lock != another_users("run.lock")) lines += "lock: " + lock + "\n";
        const std::string settings = refusal(folder->owned("velmora.toml", Whose::Settings));
        if (settings != another_users("velmora.toml")) lines += "settings: " + settings + "\n";
        return lines;
    });
    EXPECT_EQ(report, "");
}

// Inside a user namespace a device of the overflow uid at an output name
// counts as root's, who alone makes one; a character device 0,0 (a
// whiteout) any user makes, and it counts as its owner's, as a file does.
TEST_F(HeldFolderTest, AWhiteoutIsJudgedByItsOwnerInsideAUserNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "making devices of another user needs root";
    if (!user_namespaces_allowed()) GTEST_SKIP() << "user namespaces are not available here";
    fs::permissions(dir_, fs::perms(0755));
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const struct {
        const char* name;
        dev_t device;
        const char* want;
    } cases[] = {
        {"whiteout", makedev(0, 0), "owned by another user (uid 65534)"},
        {"null", makedev(1, 3), "taken"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::mknod((shared / c.name).c_str(), S_IFCHR | 0666, c.device), 0) << c.name;
        ASSERT_EQ(::lchown((shared / c.name).c_str(), kAnother, kAnother), 0) << c.name;
    }
    const std::string report = in_user_namespace(Mapped::UserAsRoot, [&]() -> std::string {
        auto folder = HeldFolder::open(shared);
        if (!folder) return "open: " + folder.error().display();
        std::string lines;
        for (const auto& c : cases) {
            auto owned = folder->owned(c.name, Whose::LinksAndDevices);
            const std::string got = owned ? std::string("taken") : owned.error().display();
            const std::string want = std::string(c.want) == "taken" ? "taken" : (shared / c.name).string() + ": " + c.want;
            if (got != want) lines += std::string(c.name) + ": " + got + "\n";
        }
        return lines;
    });
    EXPECT_EQ(report, "");
}

// A scan follows a link it finds only when the user running velmora or
// root owns it, and opens what that link says from the held folder; another
// user's link is refused unfollowed, in words of its own.
TEST_F(HeldFolderTest, AScannedEntryFollowsOnlyTheUsersOwnLink) {
    const HeldFolder folder = held();
    fs::create_symlink("../victim", base_ / "own-link");  // read from the folder, not the working folder
    fs::create_symlink("../victim", base_ / "foreign-link");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::lchown((base_ / "foreign-link").c_str(), 4242, 4242), 0);
    }
    const auto same_file = [](const HeldFolder& held, const fs::path& path) {
        auto a = held.stat();
        struct stat b {};
        return a && ::stat(path.c_str(), &b) == 0 && a->st_dev == b.st_dev && a->st_ino == b.st_ino;
    };
    struct Case {
        const char* name;
        fs::path reaches;   // what the entry opens, or empty
        std::string error;  // else the error
    } cases[] = {
        {"files", base_ / "files", ""},
        {"own-link", victim_, ""},
        {"logs", victim_, ""},  // the user's own link, at any name
        {"dangling", "", "No such file or directory (os error 2)"},
        {"files/config.json", "", "Failed to open " + (base_ / "files/config.json").string() + ": it leads outside " +
                                      base_.string()},
    };
    for (const Case& c : cases) {
        auto opened = folder.open_folder(c.name, Open::ScannedEntry);
        if (c.reaches.empty()) {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().display(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
        EXPECT_TRUE(same_file(*opened, c.reaches)) << c.name;
    }
    auto held_link = folder.open_folder("own-link", Open::ScannedEntry);
    ASSERT_TRUE(held_link);
    EXPECT_EQ(held_link->path(), base_ / "own-link");
    if (!as_root) GTEST_SKIP() << "giving a link to another user needs root";
    const std::string foreign = (base_ / "foreign-link").string() + ": it is a symbolic link of another user (uid 4242)";
    auto refused = folder.open_folder("foreign-link", Open::ScannedEntry);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is_os());
    EXPECT_EQ(refused.error().display(), foreign);
    auto looked_at = folder.stat("foreign-link", Open::ScannedEntry);
    ASSERT_FALSE(looked_at);
    EXPECT_FALSE(looked_at.error().is_os());
    EXPECT_EQ(looked_at.error().display(), foreign);
    expect_victim_untouched();
}

// In a folder others may write in, what another user put there (a folder
// on the way, a folder to reuse, a file, a link, the second name of a
// file) is refused where it stands and left as it is; in a folder only its
// owner may write in, whatever that owner or root put there is taken.
TEST_F(HeldFolderTest, WhatAnotherUserPutInASharedFolderIsRefusedWhereItStands) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    constexpr uid_t kOther = 4242;
    const auto give = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
    fs::permissions(base_, fs::perms(0777));
    fs::create_directories(base_ / "theirs");
    std::ofstream(base_ / "theirs" / "x.json") << "theirs";
    give(base_ / "theirs");
    std::ofstream(base_ / "their.json") << "theirs";
    give(base_ / "their.json");
    // Theirs, where only root may write: put there by root.
    fs::create_directories(base_ / "kept");
    std::ofstream(base_ / "kept" / "x.json") << "kept";
    give(base_ / "kept" / "x.json");
    fs::create_symlink("files/config.json", base_ / "their-link");
    give(base_ / "their-link");
    // The user's own link, whose target runs through a link of theirs in
    // a folder everyone may write in.
    fs::create_directories(dir_ / "team");
    fs::permissions(dir_ / "team", fs::perms(0777));
    fs::create_symlink(victim_, dir_ / "team" / "hop");
    give(dir_ / "team" / "hop");
    fs::create_symlink("../team/hop", base_ / "own-link");
    fs::create_symlink("../victim", base_ / "own-direct");
    std::ofstream(base_ / "files" / "two") << "two";
    fs::create_hard_link(base_ / "files" / "two", victim_ / "second-name");

    const HeldFolder folder = held();
    const auto theirs = [&](const fs::path& p) { return p.string() + ": owned by another user (uid 4242)"; };
    const auto error_of = [](const auto& result) { return result ? std::string("done") : result.error().display(); };
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    } cases[] = {
        {"a file below their folder", read_or_refusal(folder.open_file("theirs/x.json", Open::Read)), theirs(base_ / "theirs")},
        {"their folder reused", error_of(folder.open_folder("theirs/made", Open::Create)), theirs(base_ / "theirs")},
        {"their folder held", error_of(folder.open_folder("theirs")), theirs(base_ / "theirs")},
        {"their file", read_or_refusal(folder.open_file("their.json", Open::Read | Open::RegularOnly)),
         theirs(base_ / "their.json")},
        {"their file truncated", read_or_refusal(folder.open_file("their.json", Open::Write | Open::Truncate)),
         theirs(base_ / "their.json")},
        {"their file looked at as an open would", error_of(folder.stat("their.json", Open::RegularOnly)),
         theirs(base_ / "their.json")},
        {"their file in a folder of root's", read_or_refusal(folder.open_file("kept/x.json", Open::Read)), "kept"},
        {"their link inside", read_or_refusal(folder.open_file("their-link", Open::Read | Open::LinksInside)),
         theirs(base_ / "their-link")},
        {"a scanned link through theirs", error_of(folder.open_folder("own-link", Open::ScannedEntry)),
         theirs(base_ / "../team/hop")},
        {"a scanned link of the user's own", error_of(folder.open_folder("own-direct", Open::ScannedEntry)), "done"},
        {"their file removed", error_of(folder.remove("their.json")), theirs(base_ / "their.json")},
        {"their file replaced", error_of(folder.rename("files/config.json", "their.json")), theirs(base_ / "their.json")},
        {"their link removed", error_of(folder.remove("their-link")), theirs(base_ / "their-link")},
        {"a file of two names written", read_or_refusal(folder.open_file("files/two", Open::Write | Open::Append)),
         (base_ / "files/two").string() + ": it has 2 links"},
        {"a file of two names removed", error_of(folder.remove("files/two")),
         (base_ / "files/two").string() + ": it has 2 links"},
        {"a file of two names replaced", error_of(folder.rename("files/config.json", "files/two")),
         (base_ / "files/two").string() + ": it has 2 links"},
        {"a file of two names read", read_or_refusal(folder.open_file("files/two", Open::Read)), "two"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(file_text(base_ / "their.json"), "theirs");
    EXPECT_EQ(file_text(base_ / "theirs" / "x.json"), "theirs");
    EXPECT_FALSE(fs::exists(base_ / "theirs" / "made"));
    EXPECT_TRUE(fs::is_symlink(base_ / "their-link"));
    EXPECT_EQ(file_text(base_ / "files" / "two"), "two");
    EXPECT_EQ(file_text(base_ / "files" / "config.json"), "{}");
    fs::remove(victim_ / "second-name");
    expect_victim_untouched();
}

// A run file velmora acts on (Open::ActedOn) is taken, read or looked at
// only with one name: a second one may be any file of the user's that
// someone linked in, whose mode is then never set back either. The one
// second name taken is velmora's own move aside stopped midway, which is
// finished: the old name goes, the kept file stays whole.
TEST_F(HeldFolderTest, ARunFileActedOnIsTakenOnlyWithOneName) {
    const HeldFolder folder = held();
    const auto make = [](const fs::path& p, const char* text) {
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms(0666));
    };
    const auto link = [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); };
    make(base_ / "one.json", "one");
    make(base_ / "two.json", "two");
    link(base_ / "two.json", dir_ / "notes.json");
    make(base_ / "log", "log");
    link(base_ / "log", base_ / "log.unreadable-17");
    make(base_ / "numbered", "numbered");
    link(base_ / "numbered", base_ / "numbered.unreadable-17.2");
    make(base_ / "made", "made");
    link(base_ / "made", base_ / "made.unreadable-17");
    make(base_ / "corrupt", "corrupt");
    link(base_ / "corrupt", base_ / "corrupt.corrupt-5");
    make(base_ / "lettered", "lettered");
    link(base_ / "lettered", base_ / "lettered.unreadable-x1");
    make(base_ / "three", "three");
    link(base_ / "three", base_ / "three.unreadable-17");
    link(base_ / "three", dir_ / "three-notes");
    fs::create_directories(base_ / "folder");

    constexpr Open kRead = Open::Read | Open::RegularOnly | Open::OwnerWritesOnly | Open::ActedOn;
    const auto two_names = [&](const char* name, int n = 2) {
        return (base_ / name).string() + ": it has " + std::to_string(n) +
               " links; copy the run folder with `cp -a`, or remove its other name";
    };
    const std::string gone = Error::os(ENOENT).display();
    const auto error_of = [](const auto& result) { return result ? std::string("done") : result.error().display(); };
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    } cases[] = {
        {"one name read", read_or_refusal(folder.open_file("one.json", kRead)), "one"},
        {"two names read", read_or_refusal(folder.open_file("two.json", kRead)), two_names("two.json")},
        {"two names written", read_or_refusal(folder.open_file("two.json", Open::Write | Open::ActedOn)),
         two_names("two.json")},
        {"two names looked at", error_of(folder.stat("two.json", Open::ActedOn)), two_names("two.json")},
        {"two names read by the owner rule alone",
         read_or_refusal(folder.open_file("two.json", Open::Read | Open::OwnerWritesOnly)), "two"},
        {"a move aside stopped midway, read", read_or_refusal(folder.open_file("log", kRead)), gone},
        {"a move aside to a numbered name, looked at", error_of(folder.stat("numbered", Open::ActedOn)), gone},
        {"a move aside stopped midway, made again",
         read_or_refusal(folder.open_file("made", Open::ReadWrite | Open::Create | Open::ActedOn)), ""},
        {"another aside name", read_or_refusal(folder.open_file("corrupt", kRead)), two_names("corrupt")},
        {"an aside name of letters", read_or_refusal(folder.open_file("lettered", kRead)), two_names("lettered")},
        {"an aside name and a third", read_or_refusal(folder.open_file("three", kRead)), two_names("three", 3)},
        {"a folder looked at", error_of(folder.stat("folder", Open::ActedOn)),
         (base_ / "folder").string() + ": not a regular file"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    const auto mode = [](const fs::path& p) { return unsigned(fs::status(p).permissions()) & 0777u; };
    EXPECT_EQ(mode(base_ / "one.json"), 0644u);
    EXPECT_EQ(mode(dir_ / "notes.json"), 0666u);
    EXPECT_EQ(file_text(dir_ / "notes.json"), "two");
    for (const char* kept : {"log.unreadable-17", "numbered.unreadable-17.2", "made.unreadable-17"})
        EXPECT_EQ(fs::hard_link_count(base_ / kept), 1u) << kept;
    EXPECT_FALSE(fs::exists(base_ / "log"));
    EXPECT_FALSE(fs::exists(base_ / "numbered"));
    EXPECT_EQ(file_text(base_ / "log.unreadable-17"), "log");
    EXPECT_EQ(file_text(base_ / "made.unreadable-17"), "made");
    EXPECT_EQ(file_text(base_ / "made"), "");
    EXPECT_EQ(fs::hard_link_count(base_ / "corrupt"), 2u);
    EXPECT_EQ(fs::hard_link_count(base_ / "three"), 3u);
}

// At the last name of an output path the user's own file of more than one
// name is replaced as a new name is, its other names keeping the old
// content; anyone else's is refused as any file of two names is, and so is
// the user's own where the rename is not an output's. A look at the name
// as an output's (stat) judges it as its replacement will.
TEST_F(HeldFolderTest, TheUsersOwnFileOfTwoNamesIsReplacedOnlyAsAnOutputName) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    const HeldFolder folder = held();
    const auto error_of = [](const auto& result) { return result ? std::string("done") : result.error().display(); };
    const auto two_names = [&](const char* name, uid_t owner) {
        std::ofstream(base_ / name) << "old";
        fs::create_hard_link(base_ / name, dir_ / (std::string(name) + ".kept"));
        EXPECT_EQ(::chown((base_ / name).c_str(), owner, owner), 0);
        std::ofstream(base_ / "files" / "new.json") << "new";
    };
    struct Case {
        const char* name;
        uid_t owner;
        Replace replace;
        std::string want;
    };
    const Case cases[] = {
        {"own-output", 0, Replace::OutputName, "done"},
        {"own-plain", 0, Replace::Allowed, (base_ / "own-plain").string() + ": it has 2 links"},
        {"theirs-output", 4242, Replace::OutputName, (base_ / "theirs-output").string() + ": it has 2 links"},
    };
    for (const Case& c : cases) {
        two_names(c.name, c.owner);
        if (c.replace == Replace::OutputName) {
            EXPECT_EQ(error_of(folder.stat(c.name, Open::OutputName)), c.want) << c.name;
        }
        EXPECT_EQ(error_of(folder.rename("files/new.json", c.name, c.replace)), c.want) << c.name;
        EXPECT_EQ(file_text(base_ / c.name), c.want == "done" ? "new" : "old") << c.name;
        EXPECT_EQ(file_text(dir_ / (std::string(c.name) + ".kept")), "old") << c.name;
    }
}

// A file velmora made itself is known by what it is, not by whose it
// shows as (a user namespace that does not map the user shows it as
// another's): moved or removed while its name still leads to it, refused
// once another file stands there.
TEST_F(HeldFolderTest, AFileVelmoraMadeIsMovedOrRemovedByWhatItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    fs::permissions(base_, fs::perms(01777));
    const HeldFolder folder = held();
    const auto error_of = [](const auto& result) { return result ? std::string("done") : result.error().display(); };
    const auto made_as_another = [&](const char* name) {
        std::ofstream(base_ / name) << name;
        EXPECT_EQ(::chown((base_ / name).c_str(), 4242, 4242), 0);
        struct stat st {};
        EXPECT_EQ(::stat((base_ / name).c_str(), &st), 0);
        return MadeFile{st.st_dev, st.st_ino};
    };
    const MadeFile moved = made_as_another(".out.moved");
    const MadeFile removed = made_as_another(".out.removed");
    const MadeFile swapped = made_as_another(".out.swapped");
    // Made before the one it takes the place of goes: never its inode.
    std::ofstream(base_ / "other") << "someone else's";
    fs::rename(base_ / "other", base_ / ".out.swapped");
    const auto theirs = [&](const char* name) { return (base_ / name).string() + ": owned by another user (uid 4242)"; };
    const std::string not_made = (base_ / ".out.swapped").string() + ": it is no longer the file velmora made there";
    EXPECT_EQ(error_of(folder.rename(".out.moved", "out")), theirs(".out.moved"));
    EXPECT_EQ(error_of(folder.remove(".out.removed")), theirs(".out.removed"));
    EXPECT_EQ(error_of(folder.rename(".out.moved", "out", Replace::OutputName, moved)), "done");
    EXPECT_EQ(error_of(folder.remove_made(".out.removed", removed)), "done");
    EXPECT_EQ(error_of(folder.rename(".out.swapped", "out", Replace::OutputName, swapped)), not_made);
    EXPECT_EQ(error_of(folder.remove_made(".out.swapped", swapped)), not_made);
    EXPECT_EQ(file_text(base_ / "out"), ".out.moved");
    EXPECT_FALSE(fs::exists(base_ / ".out.removed"));
    EXPECT_EQ(file_text(base_ / ".out.swapped"), "someone else's");
}

// Renames, removals and the emptying of a folder act on the names below
// the folder itself: a link is moved or removed as a link, what it leads
// to stays, and a rename that must not replace leaves what is there.
TEST_F(HeldFolderTest, NamesAreMovedAndRemovedNeverThroughALink) {
    const HeldFolder folder = held();
    std::ofstream(base_ / "files" / "a.json") << "a";
    std::ofstream(base_ / "files" / "b.json") << "b";
    struct Case {
        const char* from;
        const char* to;
        Replace replace;
        std::string want;  // "" when done, else the error
    } cases[] = {
        {"files/a.json", "files/b.json", Replace::Refused, "File exists (os error 17)"},
        {"files/a.json", "logs/a.json", Replace::Allowed,
         "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link"},
        {"files/a.json", "files/c.json", Replace::Refused, ""},
        {"files/c.json", "files/b.json", Replace::Allowed, ""},
    };
    for (const Case& c : cases) {
        Status moved = folder.rename(c.from, c.to, c.replace);
        EXPECT_EQ(moved ? std::string() : moved.error().display(), c.want) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(file_text(base_ / "files" / "b.json"), "a");
    EXPECT_FALSE(fs::exists(base_ / "files" / "a.json"));

    // Emptying a folder takes links inside it as links.
    fs::create_directories(base_ / "files" / "media" / "deep");
    std::ofstream(base_ / "files" / "media" / "deep" / "x.png") << "x";
    fs::create_symlink(victim_, base_ / "files" / "media" / "to-victim");
    fs::create_symlink(victim_ / "debug.log", base_ / "files" / "media" / "deep" / "to-log");
    ASSERT_TRUE(folder.empty("files/media"));
    EXPECT_TRUE(fs::is_empty(base_ / "files" / "media"));
    ASSERT_TRUE(folder.remove("files/media", Remove::Folder));
    EXPECT_FALSE(fs::exists(base_ / "files" / "media"));
    auto listed = folder.list("files");
    ASSERT_TRUE(listed) << listed.error().display();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"b.json", "config.json", "staged"}));

    // A link is removed as itself; a link at a folder part is refused.
    ASSERT_TRUE(folder.remove("files/staged"));
    EXPECT_FALSE(fs::is_symlink(base_ / "files" / "staged"));
    auto refused = folder.remove("logs/debug.log");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Failed to open " + (base_ / "logs").string() + ": it is a symbolic link");
    EXPECT_EQ(folder.remove("files/absent").error().os_code(), ENOENT);
    expect_victim_untouched();
}

// An unnamed file gets its name in the folder held, never replacing what is
// there; the folder's lock is one holder's at a time.
TEST_F(HeldFolderTest, AnUnnamedFileIsLinkedInAndTheFolderLocked) {
    const HeldFolder folder = held();
    auto unnamed = folder.open_file("files", Open::Unnamed | Open::ReadWrite, 0600);
    if (!unnamed && unnamed.error().os_code() == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
    ASSERT_TRUE(unnamed) << unnamed.error().display();
    ASSERT_EQ(::write(unnamed->fd(), "new", 3), 3);
    EXPECT_EQ(folder.link_in(unnamed->fd(), "files/config.json").error().os_code(), EEXIST);
    ASSERT_TRUE(folder.link_in(unnamed->fd(), "files/new.json"));
    EXPECT_EQ(file_text(base_ / "files" / "new.json"), "new");
    EXPECT_EQ(file_text(base_ / "files" / "config.json"), "{}");
    EXPECT_TRUE(folder.sync());

    auto other = HeldFolder::open(base_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(folder.try_lock());
    EXPECT_FALSE(other->try_lock());
    folder.unlock();
    EXPECT_TRUE(other->try_lock());
    other->unlock();
}

// The folder a person names may be a link; one that leads to nothing is
// refused naming what is missing, where open(2) would only say "No such
// file or directory" of a name that is plainly there.
using NamedFolderTest = velmora::testing::TestDirTest;

TEST_F(NamedFolderTest, ALinkToNothingIsRefusedSayingSo) {
    fs::create_directories(dir_ / "real");
    fs::create_symlink(dir_ / "real", dir_ / "linked");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    fs::create_symlink("gone-too", dir_ / "relative");
    const std::string missing = "No such file or directory (os error 2)";
    struct Case {
        const char* name;
        std::string open;    // "held", or the error
        std::string create;
    } cases[] = {
        {"linked", "held", "held"},
        {"dangling", "it is a symbolic link to a missing " + (dir_ / "gone").string(),
         "it is a symbolic link to a missing " + (dir_ / "gone").string()},
        {"relative", "it is a symbolic link to a missing gone-too", "it is a symbolic link to a missing gone-too"},
        {"absent", missing, "held"},
    };
    for (const Case& c : cases) {
        auto opened = HeldFolder::open_named(dir_ / c.name);
        EXPECT_EQ(opened ? "held" : opened.error().display(), c.open) << c.name;
        auto made = HeldFolder::create_named(dir_ / c.name);
        EXPECT_EQ(made ? "held" : made.error().display(), c.create) << c.name;
    }
    // Nothing is made where a link to nothing leads.
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    EXPECT_FALSE(fs::exists(dir_ / "gone-too"));
}

}  // namespace
}  // namespace velmora
