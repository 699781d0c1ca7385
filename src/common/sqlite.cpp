#include "common/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>

#include "common/held_folder.hpp"

namespace velmora {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_) {
    other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::bind_text(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void SqliteStatement::bind_double(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void SqliteStatement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

Result<bool> SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_->error();
}

Status SqliteStatement::run() {
    for (;;) {
        auto row = step();
        if (!row.ok()) return std::move(row).take_error();
        if (!*row) return ok_status();
    }
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string> SqliteStatement::column_text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(n));
}

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

namespace {

// The files SQLite makes beside a database, by name, as it needs them.
constexpr const char* kSqliteSiblings[] = {"-wal", "-shm", "-journal"};

// Why the library must not open `name` of the folder ("it is a symbolic
// link", "not a regular file"), or nothing. A folder at a sibling's name
// counts too: the library's own refusal of it ("disk I/O error") names
// neither the file nor what stands there.
std::optional<std::string> planted_reason(const HeldFolder& folder, const std::filesystem::path& name,
                                          bool folder_planted) {
    auto st = folder.stat(name, Open::RegularOnly | Open::ReasonOnly);
    if (st) return std::nullopt;
    if (!st.error().is_os()) return st.error().display();
    if (folder_planted && st.error().os_code() == EISDIR) return "not a regular file";
    return std::nullopt;
}

// What stands in the way at the database's name ("{it}: {why}", as the
// library's own messages read) or at a sibling's ("{it}: {sibling}: {why}").
std::optional<Error> planted_near_database(const HeldFolder& folder, const std::filesystem::path& name) {
    const std::string shown = (folder / name).string();
    if (auto why = planted_reason(folder, name, false)) return Error::msg(shown + ": " + *why);
    for (const char* suffix : kSqliteSiblings) {
        std::filesystem::path sibling = name;
        sibling += suffix;
        if (auto why = planted_reason(folder, sibling, true))
            return Error::msg(shown + ": " + (folder / sibling).string() + ": " + *why);
    }
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const HeldFolder& folder, const std::filesystem::path& name) {
    const std::filesystem::path shown = folder / name;
    // SQLite would create the database at a dangling link's target, and
    // NOFOLLOW alone says only "unable to open database file".
    if (auto planted = planted_near_database(folder, name)) return std::move(*planted);
    // SQLite opens by name and, with NOFOLLOW, refuses a link at any part
    // of the path: it is given the folder's path as the kernel reached it,
    // so that a folder named through a link still opens.
    auto at = folder.resolved_path();
    if (!at) return Error::msg(shown.string() + ": " + at.error().display());
    const std::filesystem::path path = *at / name;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        std::string cause = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close(raw);
        return Error::msg(shown.string() + ": " + cause);
    }
    // Other connections (a second import, a reader) wait a little rather
    // than failing at once on a busy file.
    sqlite3_busy_timeout(raw, 5000);
    std::unique_ptr<SqliteDb> db(new SqliteDb(raw, shown));
    // WAL lets readers run beside the writer; a file that cannot switch
    // (a read-only folder, a network file system) still works in its mode.
    (void)db->exec("PRAGMA journal_mode = WAL");
    return db;
}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

Status SqliteDb::exec(std::string_view sql) {
    const std::string text(sql);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return ok_status();
    std::string cause = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error::msg(path_.string() + ": " + cause);
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return error();
    }
    return SqliteStatement(stmt, this);
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

std::string SqliteDb::last_message() const { return sqlite3_errmsg(db_); }

Error SqliteDb::error(std::string_view what) const {
    std::string text = path_.string();
    if (!what.empty()) text += std::string(" (") + std::string(what) + ")";
    return Error::msg(text + ": " + last_message());
}

}  // namespace velmora
