/*
 * Derives a stable external id for an imported run, and the matching source record, from the run's
 * W&B identity alone. Both depend on entity and node id being present, so a run gets the record
 * exactly when it gets the hashed id.
 */
#include "import_wandb/imported_run_id.hpp"

#include <openssl/sha.h>

#include "basics/base64.hpp"

namespace velmora {

std::string imported_run_id(std::string_view entity, std::string_view node_id) {
    // The NUL bytes keep the fields apart: without them "ab" with "c" would hash like "a" with
    // "bc". Changing any byte here changes the ids of runs already imported.
    std::string input = "wandb-import-run:v1";
    input += '\0';
    input += entity;
    input += '\0';
    input += node_id;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return "wandbimp_" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), 18),
                                      Base64Alphabet::UrlSafe, Base64Padding::Bare);
}

std::string scanned_run_external_id(const WandbRunIdentity& run) {
    if (run.entity && run.node_id) return imported_run_id(*run.entity, *run.node_id);
    return "wandb-" + run.wandb_run_id;
}

std::optional<Json> build_wandb_source_identity(const WandbRunIdentity& run) {
    // Must stay the same condition as in scanned_run_external_id.
    if (!run.entity || !run.node_id) return std::nullopt;
    Json metadata = Json::object();
    metadata["entity"] = *run.entity;
    metadata["project"] = run.manifest_project.value_or(run.project_folder);
    metadata["run_id"] = run.wandb_run_id;
    metadata["node_id"] = *run.node_id;
    Json identity = Json::object();
    identity["source"] = "wandb";
    identity["metadata"] = std::move(metadata);
    return identity;
}

}  // namespace velmora
