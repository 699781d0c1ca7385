#pragma once
// `run.json`: the manifest of one exported W&B run. The export writes it as
// the last file of the run folder; the W&B import reads it back. One record
// serves both sides, so the member names and their order live here only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// The `files` member: history part names and media paths, both relative to
// the run folder.
struct ManifestFiles {
    std::vector<std::string> history;
    std::vector<std::string> media;
};

// Twenty members, written in this order, every one of them always (an absent
// optional as null). Four of them are not held here: `config`, `summary`,
// `system` and `metric_definitions` are W&B's values, which the export
// writes from the texts W&B sent (WandbManifestJson) and the import reads
// in place, never as a tree of them.
struct RunManifest {
    std::uint32_t format_version = 1;
    std::string source;
    std::optional<std::string> entity;
    std::optional<std::string> wandb_node_id;
    std::string wandb_run_id;
    std::string name;
    std::string project;
    std::string state;
    std::string created_at;
    std::optional<double> runtime_seconds;
    std::optional<std::string> group;
    std::optional<std::string> job_type;
    std::optional<std::string> notes;
    std::vector<std::string> tags;
    ManifestFiles files;
    bool complete = false;
};

// The members of a run.json that came from W&B, read in place (as JSON
// texts, or the view of wandb-metadata.json) and laid out as a tree of them
// would be.
struct WandbManifestJson {
    std::string config = "{}";  // flattened (flatten_wandb_config)
    std::string summary = "{}";
    std::optional<JsonView> system;  // none: {}
    // Each written as {"name": ...}, in this order.
    std::vector<std::string> metric_names;
};

// Pretty JSON, two-space indent, no newline after the closing brace; the
// record's own fields, with the four W&B members taken from `from_wandb`.
// Handed to `emit` in pieces of about kJsonChunkBytes, never held whole:
// the pretty form of W&B's values may be several times their text. Fails
// on a W&B text that is no JSON, or with the first failed emit.
Status write_run_manifest(const RunManifest& manifest, const WandbManifestJson& from_wandb,
                          const std::function<Status(std::string_view)>& emit);
// The same text whole.
Result<std::string> serialize_run_manifest(const RunManifest& manifest, const WandbManifestJson& from_wandb);

// A W&B config ({"key": {"desc": ..., "value": v}, ...}) as {"key": v, ...},
// both as JSON texts; members that are not such an object stay as they are;
// a non-object, or a text that is no JSON, is returned unchanged. Top level
// only.
std::string flatten_wandb_config(std::string_view config);

}  // namespace velmora
