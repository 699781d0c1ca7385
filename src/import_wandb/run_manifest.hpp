#pragma once
// The `run.json` manifest of one exported W&B run, as the import reads it
// back. The reader is lenient where the writer is fixed (member order,
// optional members, unknown members) and strict where a wrong value would
// mislead the import (types, duplicates, missing members), with messages that
// point at the line and column where reading stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Reads the complete text of a `run.json`. Errors end in
// " at line L column C".
Result<RunManifest> read_run_manifest(std::string_view text);

}  // namespace velmora
