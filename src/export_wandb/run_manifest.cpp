#include "export_wandb/run_manifest.hpp"

namespace velmora {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json serialize_manifest_files(const ManifestFiles& files) {
    Json out = Json::object();
    out["history"] = files.history;
    out["media"] = files.media;
    return out;
}

}  // namespace

Result<std::string> serialize_run_manifest(const RunManifest& m) {
    Json out = Json::object();
    out["format_version"] = m.format_version;
    out["source"] = m.source;
    out["entity"] = optional_text(m.entity);
    out["wandb_node_id"] = optional_text(m.wandb_node_id);
    out["wandb_run_id"] = m.wandb_run_id;
    out["name"] = m.name;
    out["project"] = m.project;
    out["state"] = m.state;
    out["created_at"] = m.created_at;
    out["runtime_seconds"] = m.runtime_seconds ? Json(*m.runtime_seconds) : Json(nullptr);
    out["group"] = optional_text(m.group);
    out["job_type"] = optional_text(m.job_type);
    out["notes"] = optional_text(m.notes);
    out["config"] = m.config;
    out["summary"] = m.summary;
    out["tags"] = m.tags;
    out["system"] = m.system;
    out["metric_definitions"] = Json(m.metric_definitions);
    out["files"] = serialize_manifest_files(m.files);
    out["complete"] = m.complete;
    return json_pretty(out);
}

Json flatten_wandb_config(const Json& config) {
    if (!config.is_object()) return config;
    Json out = Json::object();
    for (const auto& [key, entry] : config.items()) {
        if (entry.is_object()) {
            auto value = entry.find("value");
            if (value != entry.end()) {
                out[key] = *value;
                continue;
            }
        }
        out[key] = entry;
    }
    return out;
}

}  // namespace velmora
