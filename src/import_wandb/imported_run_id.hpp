#pragma once
// The platform-side id of an imported W&B run. It depends only on the run's
// W&B identity, so every attempt, on every machine, and both the folder
// import and the cloud import job, register the run under the same id.

#include <optional>
#include <string>
#include <string_view>

#include "json/json_write.hpp"

namespace velmora {

// "wandbimp_" + URL-safe base64 (24 characters) of the first 18 bytes of
// SHA-256("wandb-import-run:v1", NUL, entity, NUL, node id).
std::string imported_run_id(std::string_view entity, std::string_view node_id);

// The W&B identity a scanned run carries: entity and node id come from its
// manifest (absent in the legacy layout).
struct WandbRunIdentity {
    std::optional<std::string> entity;
    std::optional<std::string> node_id;
    std::string wandb_run_id;
    std::string project_folder;
    std::optional<std::string> manifest_project;
};

// The hashed id when entity and node id are both present (empty counts as
// present), else "wandb-" + the W&B run id.
std::string scanned_run_external_id(const WandbRunIdentity& run);

// {"source": "wandb", "metadata": {entity, project, run_id, node_id}} when
// the run has the hashed id; none otherwise.
std::optional<Json> build_wandb_source_identity(const WandbRunIdentity& run);

}  // namespace velmora
