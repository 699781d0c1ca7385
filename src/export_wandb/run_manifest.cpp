#include "export_wandb/run_manifest.hpp"

#include <fmt/format.h>

#include "common/json_view.hpp"

namespace velmora {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json serialize_manifest_files(const ManifestFiles& files) {
    Json out = Json::object();
    out["history"] = files.history;
    out["media"] = files.media;
    return out;
}

// A piece of a value written at the top level, moved one level in: every
// line it starts gets the level's two spaces (a JSON text holds no line
// break but between its tokens).
void append_one_level_in(std::string& out, std::string_view piece) {
    for (;;) {
        const std::size_t nl = piece.find('\n');
        if (nl == std::string_view::npos) {
            out += piece;
            return;
        }
        out += piece.substr(0, nl + 1);
        out += "  ";
        piece.remove_prefix(nl + 1);
    }
}

class ManifestWriter {
public:
    void value(std::string_view key, const Json& v) {
        name(key);
        append_json(out_, v, 2, 1);
    }
    Status outside(std::string_view key, const std::string& text) {
        name(key);
        auto view = JsonView::parse(text);
        if (!view.ok()) return Error::msg(fmt::format("the {} W&B sent is no JSON: {}", key, view.error().display()));
        return view->root().write_chunks(2, [this](std::string_view piece) {
            append_one_level_in(out_, piece);
            return ok_status();
        });
    }
    void metric_definitions(const std::vector<std::string>& names) {
        name("metric_definitions");
        if (names.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        for (std::size_t i = 0; i < names.size(); ++i) {
            out_ += i == 0 ? "\n    {\n      \"name\": " : ",\n    {\n      \"name\": ";
            append_json_string(out_, names[i]);
            out_ += "\n    }";
        }
        out_ += "\n  ]";
    }
    std::string finish() && {
        out_ += "\n}";
        return std::move(out_);
    }

private:
    void name(std::string_view key) {
        out_ += out_.empty() ? "{\n  " : ",\n  ";
        append_json_string(out_, key);
        out_ += ": ";
    }
    std::string out_;
};

}  // namespace

Result<std::string> serialize_run_manifest(const RunManifest& m, const WandbManifestJson& w) {
    ManifestWriter out;
    out.value("format_version", m.format_version);
    out.value("source", m.source);
    out.value("entity", optional_text(m.entity));
    out.value("wandb_node_id", optional_text(m.wandb_node_id));
    out.value("wandb_run_id", m.wandb_run_id);
    out.value("name", m.name);
    out.value("project", m.project);
    out.value("state", m.state);
    out.value("created_at", m.created_at);
    out.value("runtime_seconds", m.runtime_seconds ? Json(*m.runtime_seconds) : Json(nullptr));
    out.value("group", optional_text(m.group));
    out.value("job_type", optional_text(m.job_type));
    out.value("notes", optional_text(m.notes));
    if (Status s = out.outside("config", w.config); !s.ok()) return std::move(s).take_error();
    if (Status s = out.outside("summary", w.summary); !s.ok()) return std::move(s).take_error();
    out.value("tags", m.tags);
    if (Status s = out.outside("system", w.system); !s.ok()) return std::move(s).take_error();
    out.metric_definitions(w.metric_names);
    out.value("files", serialize_manifest_files(m.files));
    out.value("complete", m.complete);
    return std::move(out).finish();
}

std::string flatten_wandb_config(std::string_view config) {
    auto view = JsonView::parse(std::string(config));
    if (!view.ok() || !view->root().is_object()) return std::string(config);
    std::string out = "{";
    for (const auto& [key, entry] : view->root().members()) {
        if (out.size() > 1) out += ',';
        append_json_string(out, key);
        out += ':';
        const JsonNode value = entry.find("value");
        out += (value ? value : entry).dump(0);
    }
    out += '}';
    return out;
}

}  // namespace velmora
