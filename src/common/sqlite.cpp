#include "common/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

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

// The folders of the databases open in this process, by the path SQLite
// is given for them: the library opens its files by name, and each name is
// opened again from the folder held, never through the path.
struct OpenFolder {
    std::uint64_t id;
    std::string path;
    HeldFolder folder;
};

std::mutex g_open_folders_mu;
std::vector<OpenFolder> g_open_folders;
std::uint64_t g_next_open_folder = 1;

std::uint64_t register_folder(std::string path, HeldFolder folder) {
    std::lock_guard lock(g_open_folders_mu);
    const std::uint64_t id = g_next_open_folder++;
    g_open_folders.push_back(OpenFolder{id, std::move(path), std::move(folder)});
    return id;
}

void unregister_folder(std::uint64_t id) {
    std::lock_guard lock(g_open_folders_mu);
    std::erase_if(g_open_folders, [id](const OpenFolder& f) { return f.id == id; });
}

std::optional<HeldFolder> registered_folder(std::string_view path) {
    std::lock_guard lock(g_open_folders_mu);
    // The newest first: a folder opened again by the same path is the one
    // in use now.
    for (auto it = g_open_folders.rbegin(); it != g_open_folders.rend(); ++it)
        if (it->path == path) return it->folder;
    return std::nullopt;
}

int refuse_open(int err) {
    errno = err;
    return -1;
}

// Keeps a descriptor off the standard streams, where a closed one would
// have SQLite's file receive whatever is printed.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    return moved >= 0 ? moved : refuse_open(err);
}

// What the library opens in the database's folder itself (to flush its
// entries): a new descriptor of that very folder, from the one held.
int open_database_folder(const HeldFolder& folder) {
    auto opened = folder.open_file({}, Open::Read);
    if (!opened) return refuse_open(opened.error().os_code().value_or(EACCES));
    return above_standard_streams(opened->release());
}

Open open_of_flags(int flags) {
    Open how = Open::RegularOnly | Open::ReasonOnly;
    const int access = flags & O_ACCMODE;
    if (access == O_RDWR)
        how = how | Open::ReadWrite;
    else if (access == O_WRONLY)
        how = how | Open::Write;
    if ((flags & O_CREAT) != 0) how = how | Open::Create;
    if ((flags & O_EXCL) != 0) how = how | Open::Exclusive;
    if ((flags & O_TRUNC) != 0) how = how | Open::Truncate;
    return how;
}

// Every open of SQLite's unix files goes through here: a database file or
// one beside it is opened from the database's held folder, without
// following a link at the name, and handed over only when it is a regular
// file of this user's or root's with one link. The library needs nothing
// else but its randomness.
int open_for_sqlite(const char* path, int flags, int mode) {
    const std::string_view named(path);
    if (named == "/dev/urandom") return ::open(path, O_RDONLY | O_CLOEXEC);
    if (auto folder = registered_folder(named)) return open_database_folder(*folder);
    const auto slash = named.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == named.size()) return refuse_open(EACCES);
    const std::string_view dir = slash == 0 ? std::string_view("/") : named.substr(0, slash);
    auto folder = registered_folder(dir);
    if (!folder) return refuse_open(EACCES);
    auto opened = folder->open_file(std::string(named.substr(slash + 1)), open_of_flags(flags) | Open::OwnOrRoot,
                                    static_cast<mode_t>(mode));
    if (!opened) return refuse_open(opened.error().os_code().value_or(EACCES));
    return above_standard_streams(opened->release());
}

void take_sqlite_opens() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs != nullptr && vfs->xSetSystemCall != nullptr)
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_for_sqlite));
    });
}

}  // namespace

std::optional<Error> checkpoint_of_another_user(const HeldFolder& folder, const std::filesystem::path& name) {
    // The rows of a checkpoint decide what an import or export skips: one
    // another user made, or could have made, would have runs left out.
    std::vector<std::filesystem::path> names{name};
    for (const char* suffix : kSqliteSiblings) {
        names.push_back(name);
        names.back() += suffix;
    }
    for (const auto& each : names) {
        // Judged as the write that follows would judge it; a link or
        // another kind of file is named by planted_near_database.
        auto judged = folder.stat(each, Open::OwnOrRoot | Open::Write | Open::ReasonOnly);
        if (judged || judged.error().is_os()) continue;
        auto st = folder.stat(each);
        if (!st) continue;
        if (judged.error().is_another_users())
            return Error::msg((folder / each).string() + ": a checkpoint of another user (uid " +
                              std::to_string(st->st_uid) + "); import or export from a copy of the folder");
        if (S_ISREG(st->st_mode)) return Error::msg((folder / each).string() + ": " + judged.error().display());
    }
    return std::nullopt;
}

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const HeldFolder& folder, const std::filesystem::path& name) {
    const std::filesystem::path shown = folder / name;
    // SQLite would create the database at a dangling link's target, and
    // NOFOLLOW alone says only "unable to open database file".
    if (auto foreign = checkpoint_of_another_user(folder, name)) return std::move(*foreign);
    if (auto planted = planted_near_database(folder, name)) return std::move(*planted);
    // SQLite opens by name and, with NOFOLLOW, refuses a link at any part
    // of the path: it is given the folder's path as the kernel reached it,
    // so that a folder named through a link still opens.
    auto at = folder.resolved_path();
    if (!at) return Error::msg(shown.string() + ": " + at.error().display());
    const std::filesystem::path path = *at / name;
    take_sqlite_opens();
    const std::uint64_t registered = register_folder(at->string(), folder);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        std::string cause = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close(raw);
        unregister_folder(registered);
        return Error::msg(shown.string() + ": " + cause);
    }
    // Other connections (a second import, a reader) wait a little rather
    // than failing at once on a busy file.
    sqlite3_busy_timeout(raw, 5000);
    std::unique_ptr<SqliteDb> db(new SqliteDb(raw, shown, registered));
    // WAL lets readers run beside the writer; a file that cannot switch
    // (a read-only folder, a network file system) still works in its mode.
    (void)db->exec("PRAGMA journal_mode = WAL");
    return db;
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(db_);
    unregister_folder(folder_);
}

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
