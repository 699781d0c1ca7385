#include "import_wandb/run_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fixed_name_file.hpp"
#include "common/held_folder.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

WandbImportRun from_scan(const WandbRunDir& run) {
    WandbImportRun out;
    out.project = run.project;
    out.name = run.dir_name;
    out.run_id = run.run_id;
    out.history_files = run.history_files;
    out.run_dir = run.run_dir;
    out.folder = run.folder;
    out.history_problem = run.history_problem;
    return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The run document of a manifest run, shaped like a legacy run_meta.json.
Json manifest_run_document(const RunManifest& m) {
    Json doc = Json::object();
    doc["run_id"] = m.wandb_run_id;
    doc["name"] = m.name;
    doc["state"] = m.state;
    doc["createdAt"] = m.created_at;
    doc["group"] = optional_text(m.group);
    doc["job_type"] = optional_text(m.job_type);
    doc["notes"] = optional_text(m.notes);
    doc["tags"] = m.tags;
    doc["config"] = m.config;
    return doc;
}

// The document of a metadata file's bytes: of any kind but null; nothing
// when they are not UTF-8 or not one JSON document.
std::optional<Json> json_document_of(const std::string& bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    auto doc = parse_json(bytes, JsonSource::Own);
    if (!doc || doc->is_null()) return std::nullopt;
    return std::move(*doc);
}

// A read that failed marks the run as failing, unless an earlier problem
// does, and leaves the document out.
void fail_run_for(WandbImportRun& rec, Result<std::optional<Json>>& read) {
    if (read.ok()) return;
    if (!rec.history_problem) rec.history_problem = read.error().display();
    read = std::optional<Json>();
}

}  // namespace

Result<std::optional<Json>> read_run_folder_json(const HeldFolder& run, std::string_view name) {
    // Looked at before it is read: a FIFO or a device is never opened.
    auto st = run.stat(name, Open::LinksInside);
    if (!st) {
        // A link that leads outside the folder, dangling or not, is planted;
        // what is inside and cannot be read is left out, as a missing file is.
        if (!st.error().is_os())
            return Error::msg(fmt::format("Metadata file {} leads outside its run folder", (run / name).string()));
        return std::optional<Json>();
    }
    if (!S_ISREG(st->st_mode)) return std::optional<Json>();
    auto bytes = read_and_close(run.open_file(name, Open::Read | Open::LinksInside | Open::RegularOnly));
    if (!bytes) return std::optional<Json>();
    return json_document_of(*bytes);
}

std::vector<WandbImportRun> read_run_manifest_metadata(const std::vector<WandbRunDir>& runs, const ScanSkipped& skipped) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (const WandbRunDir& run : runs) {
        WandbImportRun rec = from_scan(run);
        if (const auto& m = run.manifest) {
            rec.name = m->name;
            rec.media = classify_manifest_media(run.folder, m->files.media, MediaRefIndex{}, skipped);
            rec.wandb_project = m->project;
            rec.entity = m->entity;
            rec.node_id = m->wandb_node_id;
            rec.run_meta = manifest_run_document(*m);
            rec.metadata = m->system;
            rec.summary = m->summary;
            rec.config = m->config;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<WandbImportRun> read_legacy_run_metadata(const std::vector<WandbRunDir>& runs) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (const WandbRunDir& run : runs) {
        WandbImportRun rec = from_scan(run);
        // Each may be a link; one that leads out of the run folder fails
        // the run, as a history part does, rather than send what it leads to.
        Result<std::optional<Json>> read[4] = {
            read_run_folder_json(run.folder, "run_meta.json"), read_run_folder_json(run.folder, "metadata.json"),
            read_run_folder_json(run.folder, "summary.json"), read_run_folder_json(run.folder, "config.json")};
        for (auto& r : read) fail_run_for(rec, r);
        std::optional<Json> run_meta = std::move(*read[0]);
        std::optional<Json> metadata = std::move(*read[1]);
        std::optional<Json> summary = std::move(*read[2]);
        std::optional<Json> config = std::move(*read[3]);
        // A run folder may hold several runs' parts; only the run that
        // run_meta.json names gets its document, summary and config.
        bool names_this_run = false;
        if (run_meta && run_meta->is_object()) {
            auto id = run_meta->find("run_id");
            names_this_run = id != run_meta->end() && id->is_string() &&
                             id->get_ref<const std::string&>() == run.run_id;
        }
        if (names_this_run) {
            auto name = run_meta->find("name");
            if (name != run_meta->end() && name->is_string()) rec.name = name->get<std::string>();
            rec.summary = std::move(summary);
            if (config) {
                rec.config = std::move(config);
            } else if (auto c = run_meta->find("config"); c != run_meta->end()) {
                rec.config = *c;
            }
            rec.run_meta = std::move(run_meta);
        } else {
            rec.config = std::move(config);
        }
        rec.metadata = std::move(metadata);
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace velmora
