/*
 * Records export progress in a SQLite file so that a later run can ask what was done. Opening
 * creates the tables if needed and hands out one shared object; its methods lock the same mutex
 * around the single connection. Writes prepare a statement, bind and run it through one helper,
 * and turn a failure into a warning, while the phase lookup and the counts keep their statements
 * for reuse.
 */
#include "export_wandb/checkpoint.hpp"

#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "console/output.hpp"
#include "basics/visible_text.hpp"
#include "export_wandb/download.hpp"

namespace velmora {

namespace {

// Both tables are created by one exec, and IF NOT EXISTS keeps the rows of an earlier export. The
// primary keys are what make INSERT OR REPLACE overwrite a run's or file's row instead of adding
// another.
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS runs ( wandb_run_id TEXT PRIMARY KEY, phase TEXT NOT NULL, timestamp REAL NOT NULL, "
    "error TEXT ); CREATE TABLE IF NOT EXISTS files ( url TEXT PRIMARY KEY, local_path TEXT NOT NULL, status TEXT NOT "
    "NULL, size_bytes INTEGER NOT NULL DEFAULT 0, timestamp REAL NOT NULL, error TEXT );";

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The lines name runs of the W&B reply, shown but never obeyed.
void warn(const std::string& line) { write_line(stderr, visible_text(line)); }

// Runs a statement prepared for this call; the cause on failure.
std::optional<std::string> run_write(SqliteDb& db, const char* sql, const std::function<void(SqliteStatement&)>& bind) {
    // The caller holds the checkpoint's mutex, so last_message() still speaks of this call's
    // failure. `bind` runs before this function returns, so it may capture locals by reference.
    auto st = db.prepare(sql);
    if (!st.ok()) return db.last_message();
    bind(*st);
    auto done = st->run();
    if (!done.ok()) return db.last_message();
    return std::nullopt;
}

std::uint64_t count(SqliteStatement& st) {
    // Reset before the step to start afresh, and again after reading so that the kept statement
    // does not hold a read open. A failed step, no row or a negative value counts as 0.
    st.reset();
    auto row = st.step();
    std::uint64_t n = 0;
    if (row.ok() && *row) {
        auto v = st.column_int64(0);
        n = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    st.reset();
    return n;
}

}  // namespace

std::string export_run_key(std::string_view project, std::string_view run_name) {
    std::string key(project);
    key += '/';
    key += run_name;
    return key;
}

ExportCheckpoint::ExportCheckpoint(std::unique_ptr<SqliteDb> db) : db_(std::move(db)) {}

std::optional<std::string> ExportCheckpoint::run_phase(std::string_view run_id) {
    std::lock_guard lock(mu_);
    // Prepared on first use. If that fails the slot stays empty and the next call tries again; the
    // caller gets nullopt, the same as for a run with no row.
    if (!phase_lookup_) {
        auto st = db_->prepare("SELECT phase FROM runs WHERE wandb_run_id = ?1");
        if (!st.ok()) return std::nullopt;
        phase_lookup_.emplace(std::move(*st));
    }
    SqliteStatement& st = *phase_lookup_;
    st.reset();
    st.bind_text(1, run_id);
    auto row = st.step();
    std::optional<std::string> phase;
    // The text is taken before the reset, which ends the row it comes from.
    if (row.ok() && *row) phase = st.column_text(0);
    st.reset();
    return phase;
}

void ExportCheckpoint::set_run_phase(std::string_view run_id, std::string_view phase) {
    std::lock_guard lock(mu_);
    // REPLACE drops the old row whole, and `error` is not among the columns given, so a run that
    // failed earlier loses its error text once it gets a new phase.
    auto failed = run_write(*db_, "INSERT OR REPLACE INTO runs (wandb_run_id, phase, timestamp) VALUES (?1, ?2, ?3)",
                            [&](SqliteStatement& st) {
                                st.bind_text(1, run_id);
                                st.bind_text(2, phase);
                                st.bind_double(3, now_seconds());
                            });
    if (failed) warn(fmt::format("Warning: checkpoint update failed for {}: {}", run_id, *failed));
}

void ExportCheckpoint::mark_run_error(std::string_view run_id, std::string_view message) {
    std::lock_guard lock(mu_);
    // The phase 'error' takes the place of the last completed stage, so run_phase() then returns
    // "error" and the earlier stage is gone.
    auto failed = run_write(
        *db_, "INSERT OR REPLACE INTO runs (wandb_run_id, phase, timestamp, error) VALUES (?1, 'error', ?2, ?3)",
        [&](SqliteStatement& st) {
            st.bind_text(1, run_id);
            st.bind_double(2, now_seconds());
            st.bind_text(3, message);
        });
    if (failed) warn(fmt::format("Warning: checkpoint error update failed for {}: {}", run_id, *failed));
}

void ExportCheckpoint::rekey_run(std::string_view from, std::string_view to) {
    std::lock_guard lock(mu_);
    // No row under `from` changes nothing and is no failure. If `to` already has a row, the
    // primary key refuses the update: a warning is printed and both rows stay.
    auto failed = run_write(*db_, "UPDATE runs SET wandb_run_id = ?2 WHERE wandb_run_id = ?1", [&](SqliteStatement& st) {
        st.bind_text(1, from);
        st.bind_text(2, to);
    });
    if (failed) warn(fmt::format("Warning: checkpoint update failed for {}: {}", to, *failed));
}

void ExportCheckpoint::mark_file_done(std::string_view url, std::string_view local_path, std::uint64_t size_bytes) {
    // Redacted before the lock is taken, and kept in a local because the bind callback refers to
    // it.
    const std::string stored_url = redact_url_query(url);
    std::lock_guard lock(mu_);
    auto failed = run_write(*db_,
                            "INSERT OR REPLACE INTO files (url, local_path, status, size_bytes, timestamp) VALUES "
                            "(?1, ?2, 'done', ?3, ?4)",
                            [&](SqliteStatement& st) {
                                st.bind_text(1, stored_url);
                                st.bind_text(2, local_path);
                                // SQLite integers are signed 64-bit, hence the cast.
                                st.bind_int64(3, static_cast<std::int64_t>(size_bytes));
                                st.bind_double(4, now_seconds());
                            });
    if (failed) warn(fmt::format("Warning: checkpoint file update failed: {}", *failed));
}

ExportCheckpointStats ExportCheckpoint::stats() {
    // One lock covers the three counts, so no write through this object falls between them.
    std::lock_guard lock(mu_);
    auto prepared = [&](std::optional<SqliteStatement>& slot, const char* sql) -> SqliteStatement* {
        if (!slot) {
            auto st = db_->prepare(sql);
            // A statement that cannot be prepared leaves its count at 0, and the others are still
            // read.
            if (!st.ok()) return nullptr;
            slot.emplace(std::move(*st));
        }
        return &*slot;
    };
    ExportCheckpointStats s;
    if (auto* st = prepared(count_finished_, "SELECT COUNT(*) FROM runs WHERE phase = 'finished'")) s.finished_runs = count(*st);
    if (auto* st = prepared(count_errors_, "SELECT COUNT(*) FROM runs WHERE phase = 'error'")) s.error_runs = count(*st);
    if (auto* st = prepared(count_files_, "SELECT COUNT(*) FROM files WHERE status = 'done'")) s.files_done = count(*st);
    return s;
}

Result<std::shared_ptr<ExportCheckpoint>> open_export_checkpoint(const HeldFolder& output_dir) {
    const std::filesystem::path path = output_dir / kExportCheckpointFile;
    // The database's texts are "<path>: <cause>"; the messages name the path themselves.
    auto cause_of = [prefix = path.string() + ": "](const Error& e) {
        // Cuts the leading path so that the messages below do not name it twice: "<path>: disk
        // full" becomes "disk full". Other texts pass unchanged.
        std::string cause = e.display();
        if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
        return cause;
    };
    // Opened by name within the held folder; the joined path above serves the messages.
    auto db = SqliteDb::open(output_dir, std::filesystem::path(kExportCheckpointFile));
    if (!db.ok())
        return Error::msg(fmt::format("Failed to open export checkpoint DB {}: {}", path.string(), cause_of(db.error())));
    // A full disk or a file that is no database first shows here.
    if (auto created = (*db)->exec(kCreateTables); !created.ok())
        return Error::msg(fmt::format("Failed to create export checkpoint tables in {}: {}", path.string(),
                                      cause_of(created.error())));
    return std::make_shared<ExportCheckpoint>(std::move(*db));
}

}  // namespace velmora
