#include "import_wandb/run_metadata.hpp"

#include "common/json_read.hpp"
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

}  // namespace

std::optional<Json> read_json_object_file(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc || doc->is_null()) return std::nullopt;
    return std::move(*doc);
}

std::vector<WandbImportRun> read_run_manifest_metadata(const std::vector<WandbRunDir>& runs) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (const WandbRunDir& run : runs) {
        WandbImportRun rec = from_scan(run);
        auto text = read_utf8_file(run.run_dir / "run.json");
        if (text) {
            auto m = read_run_manifest(*text);
            if (m) {
                rec.name = m->name;
                rec.media = classify_manifest_media(run.run_dir, m->files.media, MediaRefIndex{});
                rec.wandb_project = m->project;
                rec.entity = m->entity;
                rec.node_id = m->wandb_node_id;
                rec.run_meta = manifest_run_document(*m);
                rec.metadata = m->system;
                rec.summary = m->summary;
                rec.config = m->config;
            }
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
        auto run_meta = read_json_object_file(run.run_dir / "run_meta.json");
        auto metadata = read_json_object_file(run.run_dir / "metadata.json");
        auto summary = read_json_object_file(run.run_dir / "summary.json");
        auto config = read_json_object_file(run.run_dir / "config.json");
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
