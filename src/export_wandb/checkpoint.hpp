#pragma once
// The export checkpoint: a SQLite database in the output folder recording,
// per W&B run, the last stage its export completed (or that it failed), and
// each media file downloaded. A rerun into the same folder reads it to skip
// what is done.
//
// One connection behind a mutex, shared by the command and its run tasks;
// every statement takes the lock, runs and releases it. Writes never fail
// their caller: a failed write prints a warning on standard error and the
// export goes on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "sqlite/sqlite.hpp"

namespace velmora {

inline constexpr std::string_view kExportCheckpointFile = ".velmora-export-checkpoint.db";

// The key of one run's row: "<project>/<run name>". One output folder may
// hold several projects whose runs share a W&B name; each is a run of its
// own. The project is a single folder name (no "/"), so keys never collide,
// and a key without "/" is a row written before runs were told apart by
// project (keyed by the run name alone).
std::string export_run_key(std::string_view project, std::string_view run_name);

struct ExportCheckpointStats {
    std::uint64_t finished_runs = 0;
    std::uint64_t error_runs = 0;
    std::uint64_t files_done = 0;
};

class ExportCheckpoint {
public:
    explicit ExportCheckpoint(std::unique_ptr<SqliteDb> db);

    std::optional<std::string> run_phase(std::string_view run_id);
    void set_run_phase(std::string_view run_id, std::string_view phase);
    void mark_run_error(std::string_view run_id, std::string_view message);
    // Gives the row of `from` the key `to`, phase, time and error kept.
    void rekey_run(std::string_view from, std::string_view to);
    // `url` is stored with its query redacted: a presigned signature is a
    // credential while it lives and has no use afterwards.
    void mark_file_done(std::string_view url, std::string_view local_path, std::uint64_t size_bytes);
    ExportCheckpointStats stats();

private:
    std::mutex mu_;
    std::unique_ptr<SqliteDb> db_;
    // Prepared once and reused; the writes are prepared per call.
    std::optional<SqliteStatement> phase_lookup_;
    std::optional<SqliteStatement> count_finished_;
    std::optional<SqliteStatement> count_errors_;
    std::optional<SqliteStatement> count_files_;
};

// Opens (creating when missing) the checkpoint of `output_dir`.
Result<std::shared_ptr<ExportCheckpoint>> open_export_checkpoint(const HeldFolder& output_dir);

inline std::optional<std::string> export_checkpoint_run_phase(ExportCheckpoint& c, std::string_view run_id) {
    return c.run_phase(run_id);
}
inline void export_checkpoint_set_run_phase(ExportCheckpoint& c, std::string_view run_id, std::string_view phase) {
    c.set_run_phase(run_id, phase);
}
inline void export_checkpoint_mark_run_error(ExportCheckpoint& c, std::string_view run_id, std::string_view message) {
    c.mark_run_error(run_id, message);
}
inline void export_checkpoint_mark_file_done(ExportCheckpoint& c, std::string_view url, std::string_view local_path,
                                             std::uint64_t size_bytes) {
    c.mark_file_done(url, local_path, size_bytes);
}
inline ExportCheckpointStats export_checkpoint_stats(ExportCheckpoint& c) { return c.stats(); }

}  // namespace velmora
