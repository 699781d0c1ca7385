#pragma once
// Loads what the import needs of each scanned run besides its history: its
// display name, its media and four JSON documents (run document, system
// metadata, summary, config). Both layouts give the same record; nothing
// here fails, a missing or broken file only leaves its fields empty.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/held_folder.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/scanner.hpp"

namespace velmora {

struct WandbImportRun {
    std::string project;
    std::string name;
    std::string run_id;
    std::vector<HistoryPart> history_files;
    std::filesystem::path run_dir;  // as named in messages
    HeldFolder folder;              // the run folder, held (see WandbRunDir)
    std::vector<MediaEntry> media;
    std::optional<std::string> wandb_project;
    std::optional<std::string> entity;
    std::optional<std::string> node_id;
    std::optional<Json> run_meta;
    std::optional<Json> metadata;
    std::optional<Json> summary;
    std::optional<Json> config;
    // Why the run cannot be imported (see WandbRunDir), or a metadata file
    // of a legacy run that leads outside its run folder, naming the file.
    std::optional<std::string> history_problem;
};

// The JSON document of the metadata file `name` of a held legacy run
// folder, of any kind but null (links inside the folder followed); nothing
// when the file is missing, unreadable, not UTF-8 or not one JSON document.
// One that leads outside the folder (a link may lead anywhere, and its
// content is no part of the run) is the error "Metadata file {path} leads
// outside its run folder".
Result<std::optional<Json>> read_run_folder_json(const HeldFolder& run, std::string_view name);

// Another user's media file is left out of its run, named to `skipped`.
std::vector<WandbImportRun> read_run_manifest_metadata(const std::vector<WandbRunDir>& runs,
                                                       const ScanSkipped& skipped = {});
std::vector<WandbImportRun> read_legacy_run_metadata(const std::vector<WandbRunDir>& runs);

}  // namespace velmora
