#pragma once
// A small owner of one SQLite connection and its prepared statements, for the
// checkpoint databases of the exports and imports. Every error names the
// database file, so a message shows which folder's checkpoint is at fault.
//
//   auto db = SqliteDb::open(folder, name);    // WAL journal, created when missing
//   auto st = db->prepare("SELECT phase FROM runs WHERE external_id = ?1");
//   st->bind_text(1, id);
//   if (st->step().value()) use(st->column_text(0));
//
// Not thread-safe: a caller that shares a connection keeps it behind its own
// lock (the checkpoint stores do).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

class SqliteDb;

// One prepared statement; finalized when destroyed. Parameters are numbered
// from 1 as in the SQL ("?1"), columns from 0.
class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    void bind_text(int index, std::string_view text);
    void bind_int64(int index, std::int64_t value);
    void bind_double(int index, double value);
    void bind_null(int index);

    // True when a row is ready to read, false once the statement is done.
    Result<bool> step();
    // Runs the statement to its end, ignoring any rows.
    Status run();
    // Clears the bindings and rewinds, so the statement can be run again.
    void reset();

    bool column_is_null(int column) const;
    // None for NULL and for values whose storage class is not text.
    std::optional<std::string> column_text(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;

private:
    friend class SqliteDb;
    SqliteStatement(sqlite3_stmt* stmt, const SqliteDb* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    const SqliteDb* db_ = nullptr;
};

class SqliteDb {
public:
    // Opens the file `name` of a held folder (a checkpoint in the folder a
    // person named, which may be a link or lie under one) read-write,
    // creating it when missing, and asks for the WAL journal (a database
    // that cannot switch keeps its journal). A link,
    // FIFO or anything but a regular file at the name or at one of the
    // names SQLite opens beside it ("-wal", "-shm", "-journal") is refused,
    // naming it, and so is one another user owns or with more than one
    // link. Every call the library makes with a name (open, stat, access,
    // unlink, ...) is served from `folder`, whatever its name leads to by
    // then, and every file it opens is judged the same way on its
    // descriptor; temporary files stay in memory. Errors name the file as
    // `folder / name`.
    static Result<std::unique_ptr<SqliteDb>> open(const HeldFolder& folder, const std::filesystem::path& name);

    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    const std::filesystem::path& path() const { return path_; }

    // Runs one or more statements separated by semicolons.
    Status exec(std::string_view sql);
    Result<SqliteStatement> prepare(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // "<database path>: <SQLite's message>" for the last failure.
    Error error(std::string_view what = {}) const;
    // SQLite's own text of the last failure.
    std::string last_message() const;

private:
    SqliteDb(sqlite3* db, std::filesystem::path path, std::uint64_t folder)
        : db_(db), path_(std::move(path)), folder_(folder) {}
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    // The folder the library's opens are served from while this is open.
    std::uint64_t folder_ = 0;
};

// The refusal of a checkpoint database `name` in `folder`, or of a file
// SQLite keeps beside it, that another user owns ("{path}: a checkpoint of
// another user (uid N); import or export from a copy of the folder"), or
// that has more than one link; none when all of them are the user's own.
// Checked before any request of a command, and again by every open.
std::optional<Error> checkpoint_of_another_user(const HeldFolder& folder, const std::filesystem::path& name);

}  // namespace velmora
