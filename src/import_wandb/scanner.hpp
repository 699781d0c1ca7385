#pragma once
// Finds the runs of a W&B export folder, in either of its two layouts:
// - manifest: <source>/<project>/<run>/run.json naming the history parts;
// - legacy: <source>/<project>/<run>/ holding W&B history part files
//   "qelv_..._<run id>_<part>.runhistory.parquet".
// Both give one sorted list of WandbRunDir; nothing is written.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "import_wandb/history_part.hpp"
#include "export_wandb/run_manifest.hpp"

namespace velmora {

// One run found in an export folder.
struct WandbRunDir {
    std::string project;
    std::string dir_name;
    std::string run_id;
    std::vector<HistoryPart> history_files;  // in part order
    std::filesystem::path run_dir;  // as named in messages
    // The run folder, held: every file of the run is reached from it.
    HeldFolder folder;
    // The manifest layout's run.json, as the scan read it (the record's own
    // members: W&B's values are read again by the upload).
    std::optional<RunManifest> manifest;
    // The SHA-256 of the run.json bytes the scan parsed: the upload reads
    // the file again and goes on only with these very bytes. None when the
    // scan took no digest (a report, which uploads nothing).
    std::optional<std::string> manifest_sha256;
    // Why the run's history cannot be read (a part that leads out of the run
    // folder or is no regular file), naming the part; such a run's import
    // fails alone. Only the manifest layout sets it.
    std::optional<std::string> history_problem;
};

enum class ExportLayout { Manifest, Legacy };

// The folder a person names may be a link or lie under one. Below it the
// export may come from anyone who can write there: a <project>, a <run> or
// a run.json that is a symbolic link is followed only when the user running
// velmora or root owns it (a person's own runs moved elsewhere and linked
// back); another user's link is left, and `skipped` gets a line naming it
// and why. What a link leads to is opened as the link reads, never by its
// name again.
using ScanSkipped = std::function<void(const std::string& line)>;

// What the scan says of the source a person named when it cannot be
// opened (the import holds it, opened once, links followed).
Error export_source_error(const std::filesystem::path& source, const Error& why);

// Manifest as soon as some <source>/<dir>/<dir>/run.json exists; legacy
// otherwise, also when the source cannot be read. Never fails.
ExportLayout detect_manifest_layout(const HeldFolder& source);

// Whether the manifest scan takes the digest of each run.json: only an
// upload compares it, and a report of large files would spend a good part
// of its time on it.
enum class ManifestDigest { Taken, Skipped };
Result<std::vector<WandbRunDir>> scan_manifest_dir(const HeldFolder& source, const ScanSkipped& skipped = {},
                                                   ManifestDigest digest = ManifestDigest::Taken);
Result<std::vector<WandbRunDir>> scan_export_dir(const HeldFolder& source, const ScanSkipped& skipped = {});

// The text of a run folder's run.json, as the scan reads it (links as
// `ScanSkipped` says); not UTF-8 is the error "stream did not contain
// valid UTF-8".
Result<std::string> read_run_manifest_file(const HeldFolder& run);

// A path's name or text with bytes that are not UTF-8 replaced.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace velmora
