/*
 * Keeps the import's progress in three SQLite tables: runs, files and generations. Writes go
 * through write_locked, which binds and runs one statement; a failure becomes a line for the
 * warning sink, and the methods that return a Status pass it on as well. A new ingest generation
 * is registered with set_generation, its send limit is raised with set_sent_until, and it is
 * dropped with forget_generations after its rows are gone. The two uncleaned queries merge that
 * list with the generation on the run's own row. One mutex covers both the connection and the
 * sink, so each method holds it from start to end.
 */
#include "import_wandb/import_checkpoint.hpp"

#include <chrono>
#include <cstdio>

#include "console/output.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

namespace {

// The primary keys carry the write logic: INSERT OR REPLACE on runs and files, and ON CONFLICT on
// generations, depend on them. IF NOT EXISTS leaves an existing table as it is, so a column added
// here also needs a probe and an ALTER in open. sent_until may be NULL, which means the time is
// unknown, while 0 means nothing was sent.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS runs (\n"
    "    external_id TEXT PRIMARY KEY,\n"
    "    phase TEXT NOT NULL,\n"
    "    timestamp REAL NOT NULL,\n"
    "    error_message TEXT,\n"
    "    generation INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    path TEXT PRIMARY KEY,\n"
    "    status TEXT NOT NULL,\n"
    "    eav_rows INTEGER NOT NULL DEFAULT 0,\n"
    "    timestamp REAL NOT NULL DEFAULT 0,\n"
    "    error TEXT\n"
    ");\n"
    // Every registration hands out a new generation, and an attempt may die
    // after inserting rows under it: each one stays listed until a later
    // attempt has deleted its rows from both tables.
    // sent_until: no insert under the generation was sent after it, so that
    // a rerun knows when the server has ended the last of them.
    "CREATE TABLE IF NOT EXISTS generations (\n"
    "    external_id TEXT NOT NULL,\n"
    "    generation INTEGER NOT NULL,\n"
    "    sent_until REAL,\n"
    "    PRIMARY KEY (external_id, generation)\n"
    ");";

// OR REPLACE deletes the old row before inserting, so a column left out would fall back to its
// default. The VALUES text given to replace_run must therefore supply all five columns, in this
// order.
constexpr std::string_view kReplaceRun =
    "INSERT OR REPLACE INTO runs (external_id, phase, timestamp, error_message, generation)\n";

std::string replace_run(std::string_view values) {
    std::string sql(kReplaceRun);
    sql += values;
    return sql;
}

// Nanoseconds since the epoch are about 1.7e18, beyond the 2^53 up to which a double holds every
// integer. Whole seconds and the remainder are therefore converted apart:
// 1,700,000,000,250,000,000 ns gives 1700000000 + 0.25 = 1700000000.25.
double now_seconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void stderr_line(std::string_view line) { write_line(stderr, line); }

}  // namespace

Result<std::shared_ptr<ImportCheckpoint>> ImportCheckpoint::open(const HeldFolder& source_dir, Warn warn) {
    const auto path = source_dir / kImportCheckpointFile;
    auto db = SqliteDb::open(source_dir, std::filesystem::path(kImportCheckpointFile));
    if (!db.ok()) {
        // The wrapper's error already begins with the path; the message wants
        // the cause alone after it.
        std::string cause = db.error().display();
        // The prefix is cut only when it is really there, so an error worded otherwise is kept
        // whole.
        const std::string lead = path.string() + ": ";
        if (cause.starts_with(lead)) cause.erase(0, lead.size());
        return Error::msg("Failed to open checkpoint DB " + path.string() + ": " + cause);
    }
    // This has to come before the column probes: on a new database they would otherwise fail for
    // want of the tables, not of a column.
    if (!(*db)->exec(kCreateTables).ok())
        return Error::msg("Failed to create checkpoint tables: " + (*db)->last_message());
    // Databases written before these columns existed get them added.
    if (!(*db)->prepare("SELECT error_message FROM runs LIMIT 0").ok())
        (void)(*db)->exec("ALTER TABLE runs ADD COLUMN error_message TEXT;");
    // Preparing is enough to test for a column, since SQLite resolves names at that point, and
    // LIMIT 0 asks for no rows. The default is required for a NOT NULL column added to a table
    // with rows; runs already stored read as generation 0.
    if (!(*db)->prepare("SELECT generation FROM runs LIMIT 0").ok())
        (void)(*db)->exec("ALTER TABLE runs ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;");
    // The column is added without a default, so generations already listed read as NULL, that is
    // unknown, and not as 0.
    if (!(*db)->prepare("SELECT sent_until FROM generations LIMIT 0").ok())
        (void)(*db)->exec("ALTER TABLE generations ADD COLUMN sent_until REAL;");
    // Calling an empty std::function throws, so the sink is filled in before the object exists;
    // set_warn keeps the same rule.
    if (!warn) warn = stderr_line;
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<ImportCheckpoint>(new ImportCheckpoint(std::move(*db), std::move(warn)));
}

// Takes the lock because upload tasks may be warning at the same moment. The sink itself is called
// with the lock held, so it must not call back into this checkpoint: std::mutex is not recursive.
void ImportCheckpoint::set_warn(Warn warn) {
    std::lock_guard lock(mu_);
    warn_ = warn ? std::move(warn) : Warn(stderr_line);
}

// The lines name runs of an export folder, outside text like a reply.
void ImportCheckpoint::warn_locked(std::string line) { warn_(visible_text(line)); }

// The caller must already hold mu_. The error text is read from the connection straight after the
// failing call, while it still describes that call.
Status ImportCheckpoint::write_locked(std::string_view sql, const std::function<void(SqliteStatement&)>& bind) {
    auto st = db_->prepare(sql);
    if (!st.ok()) return Error::msg(db_->last_message());
    bind(*st);
    if (!st->run().ok()) return Error::msg(db_->last_message());
    return ok_status();
}

// None stands for both a run without a row and a query that failed; callers cannot tell them
// apart.
std::optional<std::string> ImportCheckpoint::run_phase(std::string_view external_id) {
    std::lock_guard lock(mu_);
    auto st = db_->prepare("SELECT phase FROM runs WHERE external_id = ?1");
    if (!st.ok()) return std::nullopt;
    st->bind_text(1, external_id);
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    return st->column_text(0);
}

std::optional<std::uint32_t> ImportCheckpoint::run_generation(std::string_view external_id) {
    std::lock_guard lock(mu_);
    auto st = db_->prepare("SELECT generation FROM runs WHERE external_id = ?1");
    if (!st.ok()) return std::nullopt;
    st->bind_text(1, external_id);
    auto row = st->step();
    if (!row.ok() || !*row || st->column_is_null(0)) return std::nullopt;
    return static_cast<std::uint32_t>(st->column_int64(0));
}

// The subquery reads the old row before REPLACE removes it, so the generation survives while the
// stored error is cleared. A run at generation 3 with an error keeps 3 and gets a NULL error; a
// run with no row starts at 0.
void ImportCheckpoint::set_run_phase(std::string_view external_id, std::string_view phase) {
    std::lock_guard lock(mu_);
    const std::string sql = replace_run(
        "VALUES (?1, ?2, ?3, NULL, COALESCE((SELECT generation FROM runs WHERE external_id = ?1), 0))");
    auto st = write_locked(sql, [&](SqliteStatement& s) {
        s.bind_text(1, external_id);
        s.bind_text(2, phase);
        s.bind_double(3, now_seconds());
    });
    if (!st.ok())
        warn_locked("Warning: failed to update checkpoint for run " + std::string(external_id) + ": " +
                    st.error().display());
}

// Keeps the generation as set_run_phase does, but stores the message. The bind order differs from
// there: ?2 is the time and ?3 the text.
void ImportCheckpoint::mark_run_error(std::string_view external_id, std::string_view error) {
    std::lock_guard lock(mu_);
    const std::string sql = replace_run(
        "VALUES (?1, 'error', ?2, ?3, COALESCE((SELECT generation FROM runs WHERE external_id = ?1), 0))");
    auto st = write_locked(sql, [&](SqliteStatement& s) {
        s.bind_text(1, external_id);
        s.bind_double(2, now_seconds());
        s.bind_text(3, error);
    });
    if (!st.ok())
        warn_locked("Warning: failed to update checkpoint error for run " + std::string(external_id) + ": " +
                    st.error().display());
}

// The generation is listed before the run row changes, so a stop between the two steps leaves it
// findable. The result is a success only when both the list entry and the run row were written.
Status ImportCheckpoint::set_generation(std::string_view external_id, std::uint32_t generation) {
    std::lock_guard lock(mu_);
    // Listed with nothing sent yet; one the run had already keeps its time.
    auto listed = write_locked("INSERT OR IGNORE INTO generations (external_id, generation, sent_until) "
                               "VALUES (?1, ?2, 0)",
                               [&](SqliteStatement& s) {
                                   s.bind_text(1, external_id);
                                   s.bind_int64(2, generation);
                               });
    if (!listed.ok())
        warn_locked("Warning: failed to record checkpoint generation for run " + std::string(external_id) + ": " +
                    listed.error().display());
    auto updated = write_locked("UPDATE runs SET generation = ?2 WHERE external_id = ?1", [&](SqliteStatement& s) {
        s.bind_text(1, external_id);
        s.bind_int64(2, generation);
    });
    // changes() speaks of the latest write on this connection, so it must be read before another
    // one. Zero means the UPDATE matched no row: the run is new and is inserted below with phase
    // 'init'. Returning `listed` still reports a failed first step.
    if (updated.ok() && db_->changes() > 0) return listed;
    if (!updated.ok())
        warn_locked("Warning: failed to update checkpoint generation for run " + std::string(external_id) + ": " +
                    updated.error().display());
    const std::string sql = replace_run("VALUES (?1, 'init', ?2, NULL, ?3)");
    auto inserted = write_locked(sql, [&](SqliteStatement& s) {
        s.bind_text(1, external_id);
        s.bind_double(2, now_seconds());
        s.bind_int64(3, generation);
    });
    if (!inserted.ok()) {
        warn_locked("Warning: failed to insert checkpoint generation for run " + std::string(external_id) + ": " +
                    inserted.error().display());
        return inserted;
    }
    return listed;
}

// UNION drops duplicates: generations 2 and 3 in the list and 3 on the run row give 2, 3. The run
// row adds its generation even when the list lacks it, including the 0 of a run that only had its
// phase set.
std::vector<std::uint32_t> ImportCheckpoint::uncleaned_generations(std::string_view external_id) {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    auto st = db_->prepare(
        "SELECT generation FROM generations WHERE external_id = ?1 "
        "UNION SELECT generation FROM runs WHERE external_id = ?1 ORDER BY 1");
    if (!st.ok()) return out;
    st->bind_text(1, external_id);
    for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        if (!st->column_is_null(0)) out.push_back(static_cast<std::uint32_t>(st->column_int64(0)));
    }
    return out;
}

// With (2, NULL) and (3, 1700) listed and 3 on the run row, the groups give 2 with no time and 3
// with 1700. UNION ALL is enough here, as GROUP BY merges the repeats.
std::vector<ImportCheckpoint::SentGeneration> ImportCheckpoint::uncleaned_generation_sends(
    std::string_view external_id) {
    std::lock_guard lock(mu_);
    std::vector<SentGeneration> out;
    // MAX skips the NULL of a generation known only from the run row, and
    // gives NULL where no time is known at all.
    auto st = db_->prepare(
        "SELECT g, MAX(s) FROM (SELECT generation AS g, sent_until AS s FROM generations WHERE external_id = ?1 "
        "UNION ALL SELECT generation, NULL FROM runs WHERE external_id = ?1) GROUP BY g ORDER BY g");
    if (!st.ok()) return out;
    st->bind_text(1, external_id);
    for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        if (st->column_is_null(0)) continue;
        SentGeneration g{static_cast<std::uint32_t>(st->column_int64(0)), std::nullopt};
        if (!st->column_is_null(1)) g.sent_until = st->column_double(1);
        out.push_back(g);
    }
    return out;
}

// Creates the list entry if it is missing. The two-argument MAX returns NULL if either side is
// NULL, unlike the aggregate one, hence the COALESCE: a stored 100 with `until` 90 stays 100, and
// a stored NULL becomes 90.
Status ImportCheckpoint::set_sent_until(std::string_view external_id, std::uint32_t generation, double until) {
    std::lock_guard lock(mu_);
    auto st = write_locked(
        "INSERT INTO generations (external_id, generation, sent_until) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (external_id, generation) DO UPDATE SET sent_until = MAX(COALESCE(sent_until, 0), ?3)",
        [&](SqliteStatement& s) {
            s.bind_text(1, external_id);
            s.bind_int64(2, generation);
            s.bind_double(3, until);
        });
    if (!st.ok())
        warn_locked("Warning: failed to record checkpoint send time for run " + std::string(external_id) + ": " +
                    st.error().display());
    return st;
}

// Touches the list alone, so the run row's current generation is still reported as uncleaned. The
// first failure ends the loop; the entries left stay listed for a later attempt, which costs a
// repeated delete but loses nothing.
void ImportCheckpoint::forget_generations(std::string_view external_id, const std::vector<std::uint32_t>& generations) {
    std::lock_guard lock(mu_);
    for (std::uint32_t generation : generations) {
        auto st = write_locked("DELETE FROM generations WHERE external_id = ?1 AND generation = ?2",
                               [&](SqliteStatement& s) {
                                   s.bind_text(1, external_id);
                                   s.bind_int64(2, generation);
                               });
        if (!st.ok()) {
            warn_locked("Warning: failed to update checkpoint generations for run " + std::string(external_id) +
                        ": " + st.error().display());
            return;
        }
    }
}

// A path marked again replaces its earlier row, with the new row count and time; `error` is not
// named, so it becomes NULL.
void ImportCheckpoint::mark_file_done(std::string_view path, std::int64_t rows) {
    std::lock_guard lock(mu_);
    auto st = write_locked("INSERT OR REPLACE INTO files (path, status, eav_rows, timestamp) VALUES (?1, 'done', ?2, ?3)",
                           [&](SqliteStatement& s) {
                               s.bind_text(1, path);
                               s.bind_int64(2, rows);
                               s.bind_double(3, now_seconds());
                           });
    if (!st.ok())
        warn_locked("Warning: failed to update checkpoint for file " + std::string(path) + ": " + st.error().display());
}

// A failed query gives the default count of 0. The literal in the query must stay equal to
// kPhaseFinished.
ImportCheckpointStats ImportCheckpoint::stats() {
    std::lock_guard lock(mu_);
    ImportCheckpointStats stats;
    auto st = db_->prepare("SELECT COUNT(*) FROM runs WHERE phase = 'finished'");
    if (!st.ok()) return stats;
    auto row = st->step();
    if (row.ok() && *row) stats.finished_runs = st->column_int64(0);
    return stats;
}

}  // namespace velmora
