#include "sqlite/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "files/held_folder.hpp"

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
double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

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

// The folders of the databases open in this process. SQLite reaches its
// files by name: each database is given a name that leads nowhere in the
// file system, "/velmora-held-folder/N/<database>", and every call the
// library makes with a name is served from the folder held as N. A folder
// exchanged for another, or for a link, under the name a person gave
// changes nothing the library reaches, and nothing is resolved from `/` or
// from the working folder.
constexpr std::string_view kHeldFolders = "/velmora-held-folder";

struct OpenFolder {
    std::uint64_t id;
    std::string path;
    HeldFolder folder;
};

std::mutex g_open_folders_mu;
std::vector<OpenFolder> g_open_folders;
std::uint64_t g_next_open_folder = 1;

// The name SQLite knows the folder by, and its number.
std::pair<std::uint64_t, std::string> register_folder(HeldFolder folder) {
    std::lock_guard lock(g_open_folders_mu);
    const std::uint64_t id = g_next_open_folder++;
    std::string path = std::string(kHeldFolders) + "/" + std::to_string(id);
    g_open_folders.push_back(OpenFolder{id, path, std::move(folder)});
    return {id, std::move(path)};
}

void unregister_folder(std::uint64_t id) {
    std::lock_guard lock(g_open_folders_mu);
    std::erase_if(g_open_folders, [id](const OpenFolder& f) { return f.id == id; });
}

// A name right in a folder SQLite was given.
struct HeldName {
    HeldFolder folder;
    std::string name;
};

std::optional<HeldName> held_name(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
    const std::string_view dir = path.substr(0, slash);
    std::lock_guard lock(g_open_folders_mu);
    for (const OpenFolder& f : g_open_folders)
        if (f.path == dir) return HeldName{f.folder, std::string(path.substr(slash + 1))};
    return std::nullopt;
}

// Whether `path` is a folder SQLite was given or one above it, which the
// library looks at (lstat, and readlink of a link) to make the database's
// full name: these lead nowhere, and are answered as folders.
bool above_a_database(std::string_view path) {
    std::lock_guard lock(g_open_folders_mu);
    for (const OpenFolder& f : g_open_folders)
        if (f.path == path || (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '/'))
            return true;
    return false;
}

int refuse_call(int err) {
    errno = err;
    return -1;
}

// A refusal (a message) tells the library no more than that it may not.
int failed_call(const Error& why) { return refuse_call(why.os_code().value_or(EACCES)); }

// Keeps a descriptor off the standard streams, where a closed one would
// have SQLite's file receive whatever is printed.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    return moved >= 0 ? moved : refuse_call(err);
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

// The calls of SQLite's unix files that take a name. A database file or
// one beside it is opened from the database's held folder, without
// following a link at the name, and handed over only when it is a regular
// file of this user's or root's with one link. The library needs nothing
// else but its randomness.
int open_for_sqlite(const char* path, int flags, int mode) {
    if (std::string_view(path) == "/dev/urandom") return ::open(path, O_RDONLY | O_CLOEXEC);
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    auto opened = at->folder.open_file(at->name, open_of_flags(flags) | Open::OwnOrRoot, static_cast<mode_t>(mode));
    if (!opened) return failed_call(opened.error());
    return above_standard_streams(opened->release());
}

// The folder that holds the file `path`, to flush its entries: a new
// descriptor of the held folder itself.
int open_directory_for_sqlite(const char* path, int* fd) {
    *fd = -1;
    auto at = held_name(path);
    if (!at) return SQLITE_CANTOPEN;
    auto opened = at->folder.open_file({}, Open::Read);
    if (!opened) return SQLITE_CANTOPEN;
    const int moved = above_standard_streams(opened->release());
    if (moved < 0) return SQLITE_CANTOPEN;
    *fd = moved;
    return SQLITE_OK;
}

// A stat never follows a link at the name: the mode and owner SQLite gives
// a new "-wal" or "-journal" are those of the database the folder holds.
int stat_for_sqlite(const char* path, struct stat* out) {
    if (above_a_database(path)) {
        *out = {};
        out->st_mode = S_IFDIR | 0755;
        return 0;
    }
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    auto st = at->folder.stat(at->name);
    if (!st) return failed_call(st.error());
    *out = *st;
    return 0;
}

int access_for_sqlite(const char* path, int mode) {
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    if (auto st = at->folder.access(at->name, mode); !st) return failed_call(st.error());
    return 0;
}

int unlink_for_sqlite(const char* path) {
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    if (auto st = at->folder.remove(at->name); !st) return failed_call(st.error());
    return 0;
}

int mkdir_for_sqlite(const char* path, mode_t mode) {
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    if (auto st = at->folder.make_folder(at->name, mode); !st) return failed_call(st.error());
    return 0;
}

int rmdir_for_sqlite(const char* path) {
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    if (auto st = at->folder.remove(at->name, Remove::Folder); !st) return failed_call(st.error());
    return 0;
}

ssize_t readlink_for_sqlite(const char* path, char* buf, std::size_t size) {
    if (above_a_database(path)) return refuse_call(EINVAL);
    auto at = held_name(path);
    if (!at) return refuse_call(EACCES);
    auto text = at->folder.read_link(at->name);
    if (!text) return failed_call(text.error());
    const std::size_t n = std::min(size, text->size());
    std::memcpy(buf, text->data(), n);
    return static_cast<ssize_t>(n);
}

// Every name SQLite is given is absolute: a relative one would be resolved
// from the working folder, which no database lives in.
char* getcwd_for_sqlite(char*, std::size_t) {
    errno = EACCES;
    return nullptr;
}

template <typename F>
sqlite3_syscall_ptr as_call(F* f) {
    return reinterpret_cast<sqlite3_syscall_ptr>(f);
}

// Whether every call of the library that takes a name is served as above.
bool take_sqlite_calls() {
    static const bool taken = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
        const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
            {"open", as_call(&open_for_sqlite)},
            {"openDirectory", as_call(&open_directory_for_sqlite)},
            {"access", as_call(&access_for_sqlite)},
            {"stat", as_call(&stat_for_sqlite)},
            {"lstat", as_call(&stat_for_sqlite)},
            {"readlink", as_call(&readlink_for_sqlite)},
            {"unlink", as_call(&unlink_for_sqlite)},
            {"mkdir", as_call(&mkdir_for_sqlite)},
            {"rmdir", as_call(&rmdir_for_sqlite)},
            {"getcwd", as_call(&getcwd_for_sqlite)},
        };
        for (const auto& [name, call] : calls) {
            const int rc = vfs->xSetSystemCall(vfs, name, call);
            // A call this version of the library does not make needs nothing.
            if (rc != SQLITE_OK && rc != SQLITE_NOTFOUND) return false;
        }
        return true;
    }();
    return taken;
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
    const std::string file = name.string();
    if (file.empty() || file.find('/') != std::string::npos || name == "." || name == "..")
        return Error::msg(shown.string() + ": not a name in the folder");
    // SQLite would create the database at a dangling link's target, and
    // NOFOLLOW alone says only "unable to open database file".
    if (auto foreign = checkpoint_of_another_user(folder, name)) return std::move(*foreign);
    if (auto planted = planted_near_database(folder, name)) return std::move(*planted);
    if (!take_sqlite_calls()) return Error::msg(shown.string() + ": SQLite's file calls cannot be served from the folder");
    const auto [registered, at] = register_folder(folder);
    const std::string path = at + "/" + file;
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
    // A temporary file would be made by name in a temporary folder, which
    // no held folder serves.
    if (auto memory = db->exec("PRAGMA temp_store = MEMORY"); !memory.ok()) return std::move(memory).take_error();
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
