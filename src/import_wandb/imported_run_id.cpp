#include "import_wandb/imported_run_id.hpp"

#include <openssl/sha.h>

namespace velmora {

namespace {

std::string base64_url_no_pad(const unsigned char* data, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

std::string imported_run_id(std::string_view entity, std::string_view node_id) {
    std::string input = "wandb-import-run:v1";
    input += '\0';
    input += entity;
    input += '\0';
    input += node_id;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return "wandbimp_" + base64_url_no_pad(digest, 18);
}

std::string scanned_run_external_id(const WandbRunIdentity& run) {
    if (run.entity && run.node_id) return imported_run_id(*run.entity, *run.node_id);
    return "wandb-" + run.wandb_run_id;
}

std::optional<Json> build_wandb_source_identity(const WandbRunIdentity& run) {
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
