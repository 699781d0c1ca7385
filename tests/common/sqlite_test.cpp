#include "sqlite/sqlite.hpp"
#include "support/test_dir.hpp"
#include "support/sqlite_path.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using SqliteTest = testing::TestDirTest;

TEST_F(SqliteTest, CreatesFileInWalModeAndKeepsRowsAcrossOpens) {
    const auto path = dir_ / "a.db";
    {
        auto db = testing::open_sqlite_file(path);
        ASSERT_TRUE(db.ok()) << db.error().display();
        ASSERT_TRUE((*db)->exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL)").ok());
        auto ins = (*db)->prepare("INSERT INTO t (k, n, r) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(ins.ok());
        ins->bind_text(1, std::string_view("a\0b", 3));
        ins->bind_int64(2, -5);
        ins->bind_double(3, 1.5);
        ASSERT_TRUE(ins->run().ok());
        EXPECT_EQ((*db)->changes(), 1);
        ins->reset();
        ins->bind_text(1, "null-row");
        ins->bind_null(2);
        ins->bind_null(3);
        ASSERT_TRUE(ins->run().ok());
    }
    auto db = testing::open_sqlite_file(path);
    ASSERT_TRUE(db.ok());
    auto mode = (*db)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok());
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");

    auto sel = (*db)->prepare("SELECT k, n FROM t ORDER BY k");
    ASSERT_TRUE(sel.ok());
    ASSERT_TRUE(*sel->step());
    EXPECT_EQ(sel->column_text(0), std::string("a\0b", 3));  // embedded NUL kept
    EXPECT_EQ(sel->column_int64(1), -5);
    ASSERT_TRUE(*sel->step());
    EXPECT_TRUE(sel->column_is_null(1));
    EXPECT_EQ(sel->column_text(1), std::nullopt);  // NULL is not text
    EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, ErrorsNameTheDatabaseFile) {
    const auto path = dir_ / "b.db";
    auto db = testing::open_sqlite_file(path);
    ASSERT_TRUE(db.ok());
    auto bad = (*db)->prepare("SELECT nope FROM missing");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().display().find(path.string()), std::string::npos);
    EXPECT_NE(bad.error().display().find("no such table"), std::string::npos);

    auto exec = (*db)->exec("CREATE TABLE x (a); CREATE TABLE x (a)");
    ASSERT_FALSE(exec.ok());
    EXPECT_NE(exec.error().display().find("already exists"), std::string::npos);

    ASSERT_TRUE((*db)->exec("CREATE TABLE u (k TEXT PRIMARY KEY)").ok());
    auto ins = (*db)->prepare("INSERT INTO u (k) VALUES ('same')");
    ASSERT_TRUE(ins->run().ok());
    ins->reset();
    auto dup = ins->run();
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().display().find("UNIQUE"), std::string::npos);
}

TEST_F(SqliteTest, OpenFailsWithPathWhenFolderIsMissing) {
    const auto path = dir_ / "no-such-folder" / "c.db";
    auto db = testing::open_sqlite_file(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().display().rfind(path.string() + ": ", 0), 0u) << db.error().display();
}

// A database at a fixed name in a folder others may write: a planted link
// would have the database created or written at its target.
TEST_F(SqliteTest, RefusesALinkOrAFifoAtTheDatabaseName) {
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "user data";
    std::filesystem::create_symlink(victim, dir_ / "link.db");
    std::filesystem::create_symlink(dir_ / "target.db", dir_ / "dangling.db");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.db").c_str(), 0600), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"link.db", "it is a symbolic link"},
        {"dangling.db", "it is a symbolic link"},
        {"pipe.db", "not a regular file"},
    };
    for (const auto& [name, why] : cases) {
        auto db = testing::open_sqlite_file(dir_ / name);
        ASSERT_FALSE(db.ok()) << name;
        EXPECT_EQ(db.error().display(), (dir_ / name).string() + ": " + why);
    }
    EXPECT_EQ(testing::file_text(victim), "user data");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "target.db"));
}

// SQLite opens its "-wal", "-shm" and "-journal" by name beside the
// database: what is planted there is refused before anything is opened,
// naming the sibling, and nothing is made.
TEST_F(SqliteTest, RefusesAPlantAtASiblingNameNamingIt) {
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "user data";
    const auto db_path = dir_ / "d.db";
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        for (const char* plant : {"link", "dangling", "fifo", "folder"}) {
            SCOPED_TRACE(std::string(suffix) + " " + plant);
            auto sibling = db_path;
            sibling += suffix;
            const std::string what(plant);
            if (what == "link") std::filesystem::create_symlink(victim, sibling);
            if (what == "dangling") std::filesystem::create_symlink(dir_ / "never", sibling);
            if (what == "fifo") {
                ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0);
            }
            if (what == "folder") std::filesystem::create_directory(sibling);
            const char* why = what == "link" || what == "dangling" ? "it is a symbolic link" : "not a regular file";
            auto db = SqliteDb::open(*HeldFolder::open(dir_), "d.db");
            ASSERT_FALSE(db.ok());
            EXPECT_EQ(db.error().display(), db_path.string() + ": " + sibling.string() + ": " + why);
            EXPECT_FALSE(std::filesystem::exists(db_path));
            EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
            std::filesystem::remove(sibling);
        }
    }
    EXPECT_EQ(testing::file_text(victim), "user data");
}

// The folder a person names may be a link or lie under one: the database
// opens there, and is the one file the real folder holds.
TEST_F(SqliteTest, OpensInAFolderReachedThroughALinkedParent) {
    std::filesystem::create_directories(dir_ / "real" / "export");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "via");
    for (const auto& named : {dir_ / "via" / "export", dir_ / "via" / "export" / "."}) {
        auto held = HeldFolder::open(named);
        ASSERT_TRUE(held.ok()) << held.error().display();
        auto db = SqliteDb::open(*held, "e.db");
        ASSERT_TRUE(db.ok()) << db.error().display();
        EXPECT_EQ((*db)->path(), named / "e.db");
        ASSERT_TRUE((*db)->exec("CREATE TABLE IF NOT EXISTS t (a)").ok());
    }
    auto by_path = testing::open_sqlite_file(dir_ / "via" / "export" / "e.db");
    ASSERT_TRUE(by_path.ok()) << by_path.error().display();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "real" / "export" / "e.db"));
}

// Files SQLite opens later, by name, are opened from the held folder and
// judged on their descriptor: a hard link put at the journal's name after
// the open is refused, and the file it leads to keeps every byte.
TEST_F(SqliteTest, JudgesEveryFileTheLibraryOpensLater) {
    const auto victim = dir_ / "victim";
    std::ofstream(victim) << "user data";
    auto db = SqliteDb::open(*HeldFolder::open(dir_), "j.db");
    ASSERT_TRUE(db.ok()) << db.error().display();
    ASSERT_TRUE((*db)->exec("PRAGMA journal_mode = DELETE").ok());
    ASSERT_TRUE((*db)->exec("CREATE TABLE t (a)").ok());
    std::filesystem::create_hard_link(victim, dir_ / "j.db-journal");
    EXPECT_FALSE((*db)->exec("INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(testing::file_text(victim), "user data");
}

// A database with a second name could be written through the other one by
// whoever made it: refused before the library opens it.
TEST_F(SqliteTest, RefusesADatabaseWithASecondLink) {
    {
        auto db = testing::open_sqlite_file(dir_ / "k.db");
        ASSERT_TRUE(db.ok()) << db.error().display();
    }
    std::filesystem::create_hard_link(dir_ / "k.db", dir_ / "elsewhere");
    auto db = SqliteDb::open(*HeldFolder::open(dir_), "k.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().display(), (dir_ / "k.db").string() + ": it has 2 links");
}

// The name the library knows the main database by.
std::string name_sqlite_was_given(SqliteDb& db) {
    auto st = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    EXPECT_TRUE(st.ok());
    if (!st.ok() || !*st->step()) return {};
    return st->column_text(0).value_or("");
}

// The calls of SQLite's unix files that take no name: a descriptor, an
// address or nothing. Every other call the library lists takes a name and
// must be served from a held folder.
constexpr std::string_view kSqliteCallsWithoutAName[] = {
    "close",     "fstat",  "ftruncate", "fcntl",  "read",   "pread",  "pread64",     "write", "pwrite", "pwrite64",
    "fchmod",    "fallocate", "fchown", "geteuid", "mmap", "munmap", "mremap", "getpagesize", "ioctl",
};

// Each call the library makes with a name, as the library now calls it:
// with the name of the database's folder it reaches that folder as held,
// and with any other (a file, a link, a folder beside it) it reaches
// nothing. A call of the library's list that takes a name and has no case
// here fails the test: it would reach files by path.
TEST_F(SqliteTest, EveryCallTheLibraryMakesWithANameReachesOnlyTheHeldFolder) {
    namespace fs = std::filesystem;
    const fs::path held = dir_ / "held";
    fs::create_directory(held);
    std::ofstream(dir_ / "outside") << "user data";
    fs::create_symlink(dir_ / "outside", dir_ / "outside-link");
    fs::create_directory(dir_ / "outside-folder");
    fs::create_symlink("target", held / "n.db-link");
    std::ofstream(held / "n.db-gone") << "x";
    auto db = SqliteDb::open(*HeldFolder::open(held), "n.db");
    ASSERT_TRUE(db.ok()) << db.error().display();
    const std::string named = name_sqlite_was_given(**db);
    ASSERT_EQ(named.front(), '/') << named;
    const std::string outside = (dir_ / "outside").string();
    const std::string outside_link = (dir_ / "outside-link").string();
    const std::string outside_folder = (dir_ / "outside-folder").string();
    const std::string made_outside = (dir_ / "made").string();
    struct stat real {};
    ASSERT_EQ(::stat((held / "n.db").c_str(), &real), 0);
    struct stat held_st {};
    ASSERT_EQ(::stat(held.c_str(), &held_st), 0);

    using Check = std::function<void(sqlite3_syscall_ptr)>;
    const std::map<std::string, Check, std::less<>> checks = {
        {"open",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, int, int)>(p);
             EXPECT_EQ(call(outside.c_str(), O_RDWR, 0), -1);
             EXPECT_EQ(call(made_outside.c_str(), O_RDWR | O_CREAT, 0600), -1);
             EXPECT_FALSE(fs::exists(made_outside));
             const int fd = call((named + "-made").c_str(), O_RDWR | O_CREAT, 0600);
             EXPECT_GE(fd, 0);
             if (fd >= 0) ::close(fd);
             EXPECT_TRUE(fs::is_regular_file(held / "n.db-made"));
         }},
        {"openDirectory",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, int*)>(p);
             int fd = -1;
             EXPECT_NE(call(outside.c_str(), &fd), SQLITE_OK);
             ASSERT_EQ(call(named.c_str(), &fd), SQLITE_OK);
             struct stat st {};
             EXPECT_EQ(::fstat(fd, &st), 0);
             EXPECT_EQ(st.st_ino, held_st.st_ino);
             ::close(fd);
         }},
        {"access",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, int)>(p);
             EXPECT_EQ(call(outside.c_str(), F_OK), -1);
             EXPECT_EQ(call(named.c_str(), R_OK | W_OK), 0);
         }},
        {"stat",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, struct stat*)>(p);
             struct stat st {};
             EXPECT_EQ(call(outside.c_str(), &st), -1);
             ASSERT_EQ(call(named.c_str(), &st), 0);
             EXPECT_EQ(st.st_ino, real.st_ino);
         }},
        {"lstat",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, struct stat*)>(p);
             struct stat st {};
             EXPECT_EQ(call(outside_link.c_str(), &st), -1);
             ASSERT_EQ(call(named.c_str(), &st), 0);
             EXPECT_EQ(st.st_ino, real.st_ino);
             // The folders above the database, which the library looks at
             // to make its full name, are folders that lead nowhere.
             for (auto slash = named.rfind('/'); slash > 0; slash = named.rfind('/', slash - 1)) {
                 const std::string above = named.substr(0, slash);
                 SCOPED_TRACE(above);
                 ASSERT_EQ(call(above.c_str(), &st), 0);
                 EXPECT_TRUE(S_ISDIR(st.st_mode));
                 EXPECT_FALSE(fs::exists(above));
             }
         }},
        {"readlink",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<ssize_t (*)(const char*, char*, std::size_t)>(p);
             char text[64] = {};
             EXPECT_EQ(call(outside_link.c_str(), text, sizeof text), -1);
             ASSERT_EQ(call((named + "-link").c_str(), text, sizeof text), 6);
             EXPECT_EQ(std::string_view(text, 6), "target");
         }},
        {"unlink",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*)>(p);
             EXPECT_EQ(call(outside.c_str()), -1);
             EXPECT_EQ(call(outside_link.c_str()), -1);
             EXPECT_EQ(testing::file_text(dir_ / "outside"), "user data");
             EXPECT_TRUE(fs::is_symlink(dir_ / "outside-link"));
             EXPECT_EQ(call((named + "-gone").c_str()), 0);
             EXPECT_FALSE(fs::exists(held / "n.db-gone"));
         }},
        {"mkdir",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*, mode_t)>(p);
             EXPECT_EQ(call(made_outside.c_str(), 0700), -1);
             EXPECT_FALSE(fs::exists(made_outside));
             EXPECT_EQ(call((named + "-folder").c_str(), 0700), 0);
             EXPECT_TRUE(fs::is_directory(held / "n.db-folder"));
         }},
        {"rmdir",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<int (*)(const char*)>(p);
             EXPECT_EQ(call(outside_folder.c_str()), -1);
             EXPECT_TRUE(fs::is_directory(outside_folder));
             fs::create_directory(held / "n.db-empty");
             EXPECT_EQ(call((named + "-empty").c_str()), 0);
             EXPECT_FALSE(fs::exists(held / "n.db-empty"));
         }},
        {"getcwd",
         [&](sqlite3_syscall_ptr p) {
             auto call = reinterpret_cast<char* (*)(char*, std::size_t)>(p);
             char where[4096];
             EXPECT_EQ(call(where, sizeof where), nullptr);
         }},
    };
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(vfs, nullptr);
    int listed = 0;
    for (const char* name = vfs->xNextSystemCall(vfs, nullptr); name != nullptr;
         name = vfs->xNextSystemCall(vfs, name)) {
        ++listed;
        if (std::find(std::begin(kSqliteCallsWithoutAName), std::end(kSqliteCallsWithoutAName), name) !=
            std::end(kSqliteCallsWithoutAName))
            continue;
        SCOPED_TRACE(name);
        auto check = checks.find(name);
        if (check == checks.end()) {
            ADD_FAILURE() << "SQLite's call \"" << name << "\" is served from no held folder";
            continue;
        }
        check->second(vfs->xGetSystemCall(vfs, name));
    }
    EXPECT_GT(listed, 0);
}

// Another user exchanges the database's folder, by its name, for a folder
// of theirs whose database anyone may write: a "-wal" or "-journal" made
// afterwards gets the mode (and, as root, the owner) of the database the
// folder held, and the close removes that folder's "-wal", never the one
// now at the name.
TEST_F(SqliteTest, FilesBesideTheDatabaseFollowTheHeldFolderWhenItsNameIsExchanged) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* journal;
        const char* sibling;
    };
    for (const Case& c : {Case{"WAL", "-wal"}, Case{"PERSIST", "-journal"}}) {
        SCOPED_TRACE(c.sibling);
        const fs::path mine = dir_ / "export";
        const fs::path theirs = dir_ / "theirs";
        const fs::path moved = dir_ / "moved";
        fs::create_directory(mine);
        fs::create_directory(theirs);
        {
            auto t = testing::open_sqlite_file(theirs / "x.db");
            ASSERT_TRUE(t.ok()) << t.error().display();
            ASSERT_TRUE((*t)->exec("CREATE TABLE t (a)").ok());
        }
        ASSERT_EQ(::chmod((theirs / "x.db").c_str(), 0666), 0);
        if (root) {
            ASSERT_EQ(::chown((theirs / "x.db").c_str(), 4102, 4100), 0);
        }
        std::ofstream(theirs / "x.db-wal") << "their rows";

        auto db = SqliteDb::open(*HeldFolder::open(mine), "x.db");
        ASSERT_TRUE(db.ok()) << db.error().display();
        ASSERT_TRUE((*db)->exec("CREATE TABLE t (a)").ok());
        ASSERT_EQ(::chmod((mine / "x.db").c_str(), 0640), 0);
        ASSERT_TRUE((*db)->exec("PRAGMA journal_mode = DELETE").ok());
        ASSERT_FALSE(fs::exists(mine / "x.db-wal"));
        fs::rename(mine, moved);
        fs::rename(theirs, mine);

        ASSERT_TRUE((*db)->exec(std::string("PRAGMA journal_mode = ") + c.journal).ok());
        ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES (1)").ok());
        struct stat database {}, beside {};
        ASSERT_EQ(::stat((moved / "x.db").c_str(), &database), 0);
        ASSERT_EQ(::stat((moved / (std::string("x.db") + c.sibling)).c_str(), &beside), 0);
        EXPECT_EQ(beside.st_mode & 07777, 0640u);
        EXPECT_EQ(beside.st_uid, database.st_uid);
        EXPECT_EQ(beside.st_gid, database.st_gid);
        db->reset();
        EXPECT_FALSE(fs::exists(moved / "x.db-wal"));
        EXPECT_EQ(testing::file_text(mine / "x.db-wal"), "their rows");
        fs::remove_all(mine);
        fs::remove_all(moved);
    }
}

// A temporary table or sort larger than the cache stays in memory: a
// temporary file would be made by name in a temporary folder, which no
// held folder serves.
TEST_F(SqliteTest, WhatSpillsFromTheCacheStaysInMemory) {
    auto db = SqliteDb::open(*HeldFolder::open(dir_), "m.db");
    ASSERT_TRUE(db.ok()) << db.error().display();
    ASSERT_TRUE((*db)->exec("PRAGMA temp.cache_size = 8; CREATE TEMP TABLE big (v)").ok());
    auto filled = (*db)->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO big SELECT randomblob(512) FROM n");
    ASSERT_TRUE(filled.ok()) << filled.error().display();
    auto sorted = (*db)->prepare("SELECT count(*) FROM (SELECT v FROM big ORDER BY v)");
    ASSERT_TRUE(sorted.ok());
    auto row = sorted->step();
    ASSERT_TRUE(row.ok()) << row.error().display();
    EXPECT_EQ(sorted->column_int64(0), 4000);
}

}  // namespace
}  // namespace velmora
