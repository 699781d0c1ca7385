#pragma once
// What the import keeps of each scanned run besides its history, and what
// it reads of its metadata when it comes to the run. Loading keeps only
// what listing, filtering and planning need (the display name, the media,
// the W&B identity, the creation time); a run's documents (run document,
// system metadata, summary, config) are read in place when an upload or a
// report reaches that run, and released after it. Both layouts give the
// same records.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "json/json_view.hpp"
#include "basics/result.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/metadata.hpp"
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
    // Whose documents the run's run.json holds (the manifest layout), or
    // its loose files (the legacy layout).
    bool manifest = false;
    // The manifest's "created_at", as written.
    std::optional<std::string> created_at;
    // The SHA-256 of the bytes of the files read before the upload: the
    // run.json the scan parsed, or the run_meta.json and metadata.json
    // of a legacy run as loading read them (none where nothing could be
    // read there). The upload reads each again and goes on only with the
    // same bytes: another run's file put in its place would give the run
    // that run's config under its own id.
    std::optional<std::string> manifest_sha256;  // none when the scan took none
    std::optional<std::string> run_meta_sha256;
    std::optional<std::string> metadata_sha256;
    // Why the run cannot be imported (see WandbRunDir), or a metadata file
    // of a legacy run that leads outside its run folder, naming the file.
    std::optional<std::string> history_problem;
};

// A run's documents as its upload reads them: the run document, system
// metadata and summary as the members the mapping takes (small), the
// config in place in the view of the file that holds it.
struct RunDocuments {
    OptionalDoc run_meta;
    OptionalDoc metadata;
    OptionalDoc summary;
    std::unique_ptr<JsonView> config_file;
    JsonNode config;  // none when the run has none

    // Lets the config go once what is sent of it is written.
    void release_config() {
        config = {};
        config_file.reset();
    }
};

// Reads the documents of a loaded run afresh. A run.json gone since the
// scan fails with its words ("Failed to read {}: {}"), one whose bytes
// are not those the scan parsed with "Failed to read {}: changed since
// the scan"; so does a legacy run_meta.json or metadata.json that is not
// what loading read (there, or missing). A legacy file that leads outside
// the run folder fails as loading does. A legacy file missing or not JSON
// gives nothing, as at loading; summary.json and config.json are read as
// they stand.
Result<RunDocuments> read_run_documents(const WandbImportRun& run);

// The JSON document of the metadata file `name` of a held legacy run
// folder, in place, of any kind but null (links inside the folder
// followed); nothing when the file is missing, unreadable, not UTF-8 or
// not one JSON document. One that leads outside the folder (a link may
// lead anywhere, and its content is no part of the run) is the error
// "Metadata file {path} leads outside its run folder".
Result<std::optional<JsonView>> read_run_folder_json(const HeldFolder& run, std::string_view name);

// Each loader reads one run at a time and calls `loaded` after each.
// Another user's media file is left out of its run, named to `skipped`.
using RunLoaded = std::function<void()>;
std::vector<WandbImportRun> read_run_manifest_metadata(const std::vector<WandbRunDir>& runs,
                                                       const ScanSkipped& skipped = {},
                                                       const RunLoaded& loaded = {});
std::vector<WandbImportRun> read_legacy_run_metadata(const std::vector<WandbRunDir>& runs,
                                                     const RunLoaded& loaded = {});

}  // namespace velmora
