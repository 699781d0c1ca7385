#include "common/sqlite.hpp"
#include "support/test_dir.hpp"
#include "support/sqlite_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace velmora
