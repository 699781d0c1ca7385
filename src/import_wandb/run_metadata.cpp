#include "import_wandb/run_metadata.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/sha256.hpp"
#include "basics/text.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyFiles[] = {"run_meta.json", "metadata.json", "summary.json", "config.json"};

WandbImportRun from_scan(const WandbRunDir& run) {
    WandbImportRun out;
    out.project = run.project;
    out.name = run.dir_name;
    out.run_id = run.run_id;
    out.history_files = run.history_files;
    out.run_dir = run.run_dir;
    out.folder = run.folder;
    out.history_problem = run.history_problem;
    out.manifest_sha256 = run.manifest_sha256;
    return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The members of the run document a manifest gives, shaped like those of
// a legacy run_meta.json.
OptionalDoc manifest_run_document(const RunManifest& m) {
    Json doc = Json::object();
    doc["run_id"] = m.wandb_run_id;
    doc["name"] = m.name;
    doc["state"] = m.state;
    doc["createdAt"] = m.created_at;
    doc["group"] = optional_text(m.group);
    doc["job_type"] = optional_text(m.job_type);
    doc["notes"] = optional_text(m.notes);
    doc["tags"] = m.tags;
    return doc;
}

// Whether a legacy run_meta.json names the run: a JSON object whose
// "run_id" is the run's id as a string, byte for byte.
bool names_run(JsonNode run_meta, const std::string& run_id) {
    const JsonNode id = run_meta.find("run_id");
    return id.is_string() && id.str() == run_id;
}

Error changed_since_the_scan(const fs::path& path) {
    return Error::msg(fmt::format("Failed to read {}: changed since the scan", path.string()));
}

Result<RunDocuments> manifest_documents(const WandbImportRun& run) {
    const fs::path path = run.run_dir / "run.json";
    auto text = read_run_manifest_file(run.folder);
    if (!text) return Error::msg(fmt::format("Failed to read {}: {}", path.string(), text.error().display()));
    if (run.manifest_sha256 && sha256_hex(*text) != *run.manifest_sha256) return changed_since_the_scan(path);
    auto values = read_run_manifest_values(std::move(*text));
    if (!values) return Error::msg(fmt::format("Failed to parse {}: {}", path.string(), values.error().display()));
    RunDocuments docs;
    docs.run_meta = manifest_run_document(values->manifest);
    docs.metadata = wandb_metadata_fields(values->system);
    docs.summary = summary_fields(values->summary);
    docs.config = values->config;
    docs.config_file = std::move(values->view);
    return docs;
}

// What stands at a legacy metadata file's name, looked at before it is
// read (a FIFO or a device is never opened): none when nothing readable
// is there. A link that leads outside the folder, dangling or not, is
// planted; what is inside and cannot be read is left out, as a missing
// file is.
Result<std::optional<struct stat>> metadata_file_status(const HeldFolder& run, std::string_view name) {
    auto st = run.stat(name, Open::LinksInside);
    if (!st) {
        if (!st.error().is_os())
            return Error::msg(fmt::format("Metadata file {} leads outside its run folder", (run / name).string()));
        return std::optional<struct stat>();
    }
    return std::optional<struct stat>(*st);
}

// The bytes of a legacy metadata file: none when nothing readable is
// there (missing, no regular file, unreadable).
Result<std::optional<std::string>> read_run_folder_bytes(const HeldFolder& run, std::string_view name) {
    auto st = metadata_file_status(run, name);
    if (!st) return std::move(st).take_error();
    if (!*st || !S_ISREG((*st)->st_mode)) return std::optional<std::string>();
    auto bytes = read_and_close(run.open_file(name, Open::Read | Open::LinksInside | Open::RegularOnly));
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::string> sha256_of(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return sha256_hex(*bytes);
}

// The JSON document of a metadata file's bytes, of any kind but null.
std::optional<JsonView> metadata_document(std::optional<std::string> bytes) {
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto view = JsonView::parse(std::move(*bytes));
    if (!view || view->root().is_null()) return std::nullopt;
    return std::optional<JsonView>(std::move(*view));
}

// A legacy file that loading read, read again: what loading read, or the
// run fails.
Result<std::optional<JsonView>> read_loaded_json(const WandbImportRun& run, std::string_view name,
                                                 const std::optional<std::string>& loaded_sha256) {
    auto bytes = read_run_folder_bytes(run.folder, name);
    if (!bytes) return std::move(bytes).take_error();
    if (sha256_of(*bytes) != loaded_sha256) return changed_since_the_scan(run.run_dir / name);
    return metadata_document(std::move(*bytes));
}

Result<RunDocuments> legacy_documents(const WandbImportRun& run) {
    // Read one at a time: only the config stays whole, or the run document
    // that holds it.
    RunDocuments docs;
    auto run_meta = read_loaded_json(run, "run_meta.json", run.run_meta_sha256);
    if (!run_meta) return std::move(run_meta).take_error();
    // Only the run that run_meta.json names gets its document, summary and
    // config.
    const bool named = *run_meta && names_run((*run_meta)->root(), run.run_id);
    if (named) docs.run_meta = run_document_fields((*run_meta)->root());
    if (!named || !(*run_meta)->root().find("config")) run_meta->reset();
    auto metadata = read_loaded_json(run, "metadata.json", run.metadata_sha256);
    if (!metadata) return std::move(metadata).take_error();
    if (*metadata) docs.metadata = wandb_metadata_fields((*metadata)->root());
    metadata->reset();
    auto summary = read_run_folder_json(run.folder, "summary.json");
    if (!summary) return std::move(summary).take_error();
    if (named && *summary) docs.summary = summary_fields((*summary)->root());
    summary->reset();
    auto config = read_run_folder_json(run.folder, "config.json");
    if (!config) return std::move(config).take_error();
    if (*config) {
        docs.config_file = std::make_unique<JsonView>(std::move(**config));
        docs.config = docs.config_file->root();
    } else if (*run_meta) {
        docs.config_file = std::make_unique<JsonView>(std::move(**run_meta));
        docs.config = docs.config_file->root().find("config");
    }
    return docs;
}

}  // namespace

Result<std::optional<JsonView>> read_run_folder_json(const HeldFolder& run, std::string_view name) {
    auto bytes = read_run_folder_bytes(run, name);
    if (!bytes) return std::move(bytes).take_error();
    return metadata_document(std::move(*bytes));
}

Result<RunDocuments> read_run_documents(const WandbImportRun& run) {
    return run.manifest ? manifest_documents(run) : legacy_documents(run);
}

std::vector<WandbImportRun> read_run_manifest_metadata(const std::vector<WandbRunDir>& runs, const ScanSkipped& skipped,
                                                       const RunLoaded& loaded) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (const WandbRunDir& run : runs) {
        WandbImportRun rec = from_scan(run);
        rec.manifest = true;
        if (const auto& m = run.manifest) {
            rec.name = m->name;
            rec.media = classify_manifest_media(run.folder, m->files.media, MediaRefIndex{}, skipped);
            rec.wandb_project = m->project;
            rec.entity = m->entity;
            rec.node_id = m->wandb_node_id;
            rec.created_at = m->created_at;
        }
        out.push_back(std::move(rec));
        if (loaded) loaded();
    }
    return out;
}

std::vector<WandbImportRun> read_legacy_run_metadata(const std::vector<WandbRunDir>& runs, const RunLoaded& loaded) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (const WandbRunDir& run : runs) {
        WandbImportRun rec = from_scan(run);
        // Each may be a link; one that leads out of the run folder fails
        // the run, as a history part does, rather than send what it leads
        // to. The run document is read here for the run's name, and it and
        // the system metadata for what the upload must find again.
        for (const char* name : kLegacyFiles) {
            Status inside = ok_status();
            const std::string_view file(name);
            if (file == "run_meta.json" || file == "metadata.json") {
                auto bytes = read_run_folder_bytes(run.folder, name);
                if (!bytes) {
                    inside = std::move(bytes).take_error();
                } else if (file == "metadata.json") {
                    rec.metadata_sha256 = sha256_of(*bytes);
                } else {
                    rec.run_meta_sha256 = sha256_of(*bytes);
                    auto run_meta = metadata_document(std::move(*bytes));
                    if (run_meta && names_run(run_meta->root(), run.run_id))
                        if (const JsonNode n = run_meta->root().find("name"); n.is_string()) rec.name = n.str();
                }
            } else if (auto st = metadata_file_status(run.folder, name); !st) {
                inside = std::move(st).take_error();
            }
            if (!inside && !rec.history_problem) rec.history_problem = inside.error().display();
        }
        out.push_back(std::move(rec));
        if (loaded) loaded();
    }
    return out;
}

}  // namespace velmora
