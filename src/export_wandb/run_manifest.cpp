/*
 * Writes the manifest as pretty JSON through a buffer that goes to the caller's `emit` in pieces.
 * `ManifestWriter` lays out the top-level object by hand, so W&B's values pass through in chunks
 * while the record's own small fields are written as `Json`. `write_run_manifest` fixes the member
 * order and stops at the first failure; `serialize_run_manifest` runs it with an `emit` that
 * collects the pieces. `flatten_wandb_config` is a separate step that prepares the `config` text
 * beforehand.
 */
#include "export_wandb/run_manifest.hpp"

#include <fmt/format.h>

#include "json/json_view.hpp"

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
    // The spaces follow the line break at once, so a value may be cut into pieces anywhere: `{\n
    // "a": 1\n}` comes out as `{\n    "a": 1\n  }` however it was split.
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

using Emit = std::function<Status(std::string_view)>;

// Builds one object: the order of calls is the order of members, and `finish` comes once, after at
// least one member, because `name` writes the opening brace. After a failed call the text is
// incomplete and the caller must stop.
class ManifestWriter {
public:
    explicit ManifestWriter(const Emit& emit) : emit_(emit) {}

    Status value(std::string_view key, const Json& v) {
        name(key);
        append_json(out_, v, 2, 1);
        return spill_if_full();
    }
    Status outside(std::string_view key, const std::string& text) {
        // Parsed before `name` runs, so a bad text adds no key without a value to the buffer.
        // Pieces emitted earlier stay emitted.
        auto view = JsonView::parse(text);
        if (!view.ok()) return Error::msg(fmt::format("the {} W&B sent is no JSON: {}", key, view.error().display()));
        return outside(key, view->root());
    }
    Status outside(std::string_view key, JsonNode value) {
        name(key);
        return value.write_chunks(2, [this](std::string_view piece) {
            append_one_level_in(out_, piece);
            return spill_if_full();
        });
    }
    Status metric_definitions(const std::vector<std::string>& names) {
        name("metric_definitions");
        if (names.empty()) {
            out_ += "[]";
            return ok_status();
        }
        out_ += '[';
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The indentation is spelled out by hand: each object sits two levels deep (four
            // spaces), its `name` three (six). It must match what the other members get from their
            // indent of 2.
            out_ += i == 0 ? "\n    {\n      \"name\": " : ",\n    {\n      \"name\": ";
            append_json_string(out_, names[i]);
            out_ += "\n    }";
            if (Status s = spill_if_full(); !s.ok()) return s;
        }
        out_ += "\n  ]";
        return ok_status();
    }
    Status finish() {
        out_ += "\n}";
        // Sends whatever is left, however short; without this call the tail of the manifest would
        // be lost.
        Status s = emit_(out_);
        out_.clear();
        return s;
    }

private:
    void name(std::string_view key) {
        out_ += started_ ? ",\n  " : "{\n  ";
        started_ = true;
        append_json_string(out_, key);
        out_ += ": ";
    }
    Status spill_if_full() {
        // Tested only after an append, so a piece can be longer than `kJsonChunkBytes`.
        if (out_.size() < kJsonChunkBytes) return ok_status();
        Status s = emit_(out_);
        out_.clear();
        return s;
    }
    // Held by reference: the function must outlive the writer.
    const Emit& emit_;
    std::string out_;
    bool started_ = false;
};

}  // namespace

Status write_run_manifest(const RunManifest& m, const WandbManifestJson& w, const Emit& emit) {
    ManifestWriter out(emit);
    const std::pair<const char*, Json> head[] = {
        {"format_version", m.format_version},
        {"source", m.source},
        {"entity", optional_text(m.entity)},
        {"wandb_node_id", optional_text(m.wandb_node_id)},
        {"wandb_run_id", m.wandb_run_id},
        {"name", m.name},
        {"project", m.project},
        {"state", m.state},
        {"created_at", m.created_at},
        {"runtime_seconds", m.runtime_seconds ? Json(*m.runtime_seconds) : Json(nullptr)},
        {"group", optional_text(m.group)},
        {"job_type", optional_text(m.job_type)},
        {"notes", optional_text(m.notes)},
    };
    for (const auto& [key, value] : head)
        if (Status s = out.value(key, value); !s.ok()) return s;
    if (Status s = out.outside("config", w.config); !s.ok()) return s;
    if (Status s = out.outside("summary", w.summary); !s.ok()) return s;
    if (Status s = out.value("tags", m.tags); !s.ok()) return s;
    if (Status s = w.system ? out.outside("system", w.system->root()) : out.value("system", Json::object()); !s.ok())
        return s;
    if (Status s = out.metric_definitions(w.metric_names); !s.ok()) return s;
    if (Status s = out.value("files", serialize_manifest_files(m.files)); !s.ok()) return s;
    if (Status s = out.value("complete", m.complete); !s.ok()) return s;
    return out.finish();
}

Result<std::string> serialize_run_manifest(const RunManifest& m, const WandbManifestJson& w) {
    std::string text;
    Status s = write_run_manifest(m, w, [&text](std::string_view piece) {
        text += piece;
        return ok_status();
    });
    if (!s.ok()) return std::move(s).take_error();
    return text;
}

std::string flatten_wandb_config(std::string_view config) {
    auto view = JsonView::parse(std::string(config));
    if (!view.ok() || !view->root().is_object()) return std::string(config);
    std::string out = "{";
    for (const auto [key, entry] : view->root().members()) {
        // The opening brace is one character, so a longer `out` means a member already stands
        // there and needs a comma.
        if (out.size() > 1) out += ',';
        append_json_string(out, key.str());
        out += ':';
        const JsonNode value = entry.find("value");
        // `{"lr":{"desc":null,"value":0.1},"n":3}` becomes `{"lr":0.1,"n":3}`: without a `value`
        // member the entry is copied whole.
        out += (value ? value : entry).dump(0);
    }
    out += '}';
    return out;
}

}  // namespace velmora
