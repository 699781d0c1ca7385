#pragma once
// The import's record of progress, `.velmora-import-checkpoint.db` inside the
// imported folder: per run its phase, last failure and ingest generation; per
// history file a "done" row. A rerun skips finished runs and resumes the rest
// from their stored phase.
//
// One SQLite connection behind a lock, shared by the command, the driver and
// every upload task. Writes never fail towards the caller: a failed write is
// a warning on standard error and the import goes on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
#include "sqlite/sqlite.hpp"

namespace velmora {

inline constexpr std::string_view kImportCheckpointFile = ".velmora-import-checkpoint.db";

struct ImportCheckpointStats {
    std::int64_t finished_runs = 0;
};

class ImportCheckpoint {
public:
    // Warnings go through `warn` (one whole line, no newline); standard error
    // when none is given.
    using Warn = std::function<void(std::string_view line)>;

    // Opens or creates the database in `source_dir`, creates the tables and
    // adds columns that older databases lack.
    static Result<std::shared_ptr<ImportCheckpoint>> open(const HeldFolder& source_dir, Warn warn = {});

    std::optional<std::string> run_phase(std::string_view external_id);
    // The stored generation, or none when the run has no row.
    std::optional<std::uint32_t> run_generation(std::string_view external_id);
    void set_run_phase(std::string_view external_id, std::string_view phase);
    void mark_run_error(std::string_view external_id, std::string_view error);
    // Stores the run's current generation and adds it to the run's
    // generations not yet cleaned. Fails (after its warnings) when the
    // generation was not stored: rows written under it could not be found
    // and deleted by a later attempt.
    Status set_generation(std::string_view external_id, std::uint32_t generation);
    // Every generation registered for the run whose rows may still be in the
    // tables, ascending: each one set_generation stored and forget_generations
    // has not dropped, and the run row's own generation.
    std::vector<std::uint32_t> uncleaned_generations(std::string_view external_id);
    // The same, each with the time (seconds since the epoch) no earlier
    // than the last send of an insert under it: 0 when none was sent, none
    // when the checkpoint does not know (written before it kept the time).
    struct SentGeneration {
        std::uint32_t generation = 0;
        std::optional<double> sent_until;
    };
    std::vector<SentGeneration> uncleaned_generation_sends(std::string_view external_id);
    // Durably records that inserts under the generation are sent until
    // `until` (never lowering a time already there). Fails after its warning:
    // an insert must then not go out, or a rerun could delete its rows too
    // early.
    Status set_sent_until(std::string_view external_id, std::uint32_t generation, double until);
    // Called once the rows of these generations are deleted from every table.
    void forget_generations(std::string_view external_id, const std::vector<std::uint32_t>& generations);
    void mark_file_done(std::string_view path, std::int64_t rows);
    ImportCheckpointStats stats();

    const std::filesystem::path& path() const { return db_->path(); }

    // Replaces the warning sink (the import routes it past its progress bar).
    void set_warn(Warn warn);

private:
    ImportCheckpoint(std::unique_ptr<SqliteDb> db, Warn warn) : db_(std::move(db)), warn_(std::move(warn)) {}
    Status write_locked(std::string_view sql, const std::function<void(SqliteStatement&)>& bind);
    void warn_locked(std::string line);

    std::mutex mu_;
    std::unique_ptr<SqliteDb> db_;
    Warn warn_;
};

// The names the interfaces of the import use.
inline Result<std::shared_ptr<ImportCheckpoint>> open_import_checkpoint(const HeldFolder& source_dir) {
    return ImportCheckpoint::open(source_dir);
}

// The phase a rerun must see to skip a run.
inline constexpr std::string_view kPhaseFinished = "finished";
inline constexpr std::string_view kPhaseError = "error";

}  // namespace velmora
