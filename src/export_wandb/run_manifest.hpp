#pragma once
// `run.json`: the manifest of one exported W&B run. The export writes it as
// the last file of the run folder; the W&B import reads it back. One record
// serves both sides, so the member names and their order live here only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "common/result.hpp"

namespace velmora {

// The `files` member: history part names and media paths, both relative to
// the run folder.
struct ManifestFiles {
    std::vector<std::string> history;
    std::vector<std::string> media;
};

// Twenty members, written in this order, every one of them always (an absent
// optional as null).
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
    Json config;
    Json summary;
    std::vector<std::string> tags;
    Json system;
    std::vector<Json> metric_definitions;
    ManifestFiles files;
    bool complete = false;
};

// Pretty JSON, two-space indent, no newline after the closing brace.
Result<std::string> serialize_run_manifest(const RunManifest& manifest);

// A W&B config ({"key": {"desc": ..., "value": v}, ...}) as {"key": v, ...};
// members that are not such an object stay as they are; a non-object is
// returned unchanged. Top level only.
Json flatten_wandb_config(const Json& config);

}  // namespace velmora
