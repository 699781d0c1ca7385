#pragma once
// Finds the runs of a W&B export folder, in either of its two layouts:
// - manifest: <source>/<project>/<run>/run.json naming the history parts;
// - legacy: <source>/<project>/<run>/ holding W&B history part files
//   "qelv_..._<run id>_<part>.runhistory.parquet".
// Both give one sorted list of WandbRunDir; nothing is written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velmora {

// One run found in an export folder.
struct WandbRunDir {
    std::string project;
    std::string dir_name;
    std::string run_id;
    std::vector<std::filesystem::path> history_files;  // in part order
    std::filesystem::path run_dir;
    // Why the run's history cannot be read (a part that leads out of the run
    // folder or is no regular file), naming the part; such a run's import
    // fails alone. Only the manifest layout sets it.
    std::optional<std::string> history_problem;
};

enum class ExportLayout { Manifest, Legacy };

// Manifest as soon as some <source>/<dir>/<dir>/run.json exists; legacy
// otherwise, also when the source cannot be read. Never fails.
ExportLayout detect_manifest_layout(const std::filesystem::path& source);

Result<std::vector<WandbRunDir>> scan_manifest_dir(const std::filesystem::path& source);
Result<std::vector<WandbRunDir>> scan_export_dir(const std::filesystem::path& source);

// Reads a whole file that must be UTF-8 text; the error is the system's (or
// "stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// A path's name or text with bytes that are not UTF-8 replaced.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace velmora
